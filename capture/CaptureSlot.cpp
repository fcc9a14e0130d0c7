/*
 * Every new capture, whether it comes from a finished background load, a saved state, a rebuild
 * for another host rate or a direct install, goes through commit, which under one lock checks that
 * the request still holds, replaces the record and posts the capture to the engine. Two counters
 * decide whether a request is stale: one moves when the slot's content is replaced or dropped, the
 * other when loads are cancelled. File reading and model building happen without the lock. A
 * loader result reaches the slot only through poll, so poll has to be called regularly.
 */
#include "capture/CaptureSlot.h"

#include "capture/CaptureLoudness.h"
#include "capture/MachineSettings.h"

#include <algorithm>
#include <cmath>

namespace
{
// Host rates closer than this are the same rate for a built capture.
bool ratesDiffer(double a, double b) noexcept
{
    // Written as a negated "close enough" test so that a NaN rate counts as different. 48000 and
    // 48000.5 are the same rate, 44100 and 48000 are not.
    return !(std::abs(a - b) <= 1.0);
}

bool namesExistingFile(const juce::String& path)
{
    // The order matters: the path is known to be absolute before a juce::File is made from it.
    return path.isNotEmpty() && juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
}

// The file name of `path` without its extension, for a path that may not be
// absolute (juce::File insists on absolute paths).
juce::String fileStem(const juce::String& path)
{
    // lastIndexOfChar gives -1 when the separator is absent, so a bare name starts at 0 and is
    // kept whole. Both separators are tried because a state may have been saved on another system.
    auto name = path.substring(std::max(path.lastIndexOfChar('/'), path.lastIndexOfChar('\\')) + 1);
    const int dot = name.lastIndexOfChar('.');
    // Only the last extension goes: "a.b.nam" gives "a.b". A dot in first place doesn't count, so
    // ".nam" stays as it is rather than becoming empty.
    return dot > 0 ? name.substring(0, dot) : name;
}
} // namespace

CaptureSlot::CaptureSlot(CaptureEngine* engineToUse, const juce::String& prefix)
    : engine(engineToUse), statePrefix(prefix)
{
    jassert(engine != nullptr);
    loader.startThread(juce::Thread::Priority::low);
    MachineSettings::getInstance().reloadIfChanged();
}

CaptureSlot::~CaptureSlot() = default; // the loader, declared last, stops its thread first

// Runs the callback on the calling thread, which is the host's during a restore or a rate change.
// Callers release the lock first, so a slow listener can't hold up other threads that need the
// slot.
void CaptureSlot::changed() const
{
    if (onChanged)
        onChanged();
}

void CaptureSlot::loadFile(const juce::String& path)
{
    {
        // The flag and the request are set under the lock that cancelPendingLoad also takes, so a
        // cancel falls wholly before or wholly after them. The loader's own lock is taken inside
        // this one; the loader never calls the slot, so the order can't be reversed.
        const juce::ScopedLock sl(lock);
        loading = true;
        statusMessage.clear();
        loader.requestLoad(path, hostSampleRate);
    }
    changed();
}

void CaptureSlot::step(int direction)
{
    const auto currentInfo = getInfo(); // one copy: a restore may change the slot meanwhile
    if (!currentInfo || !namesExistingFile(currentInfo->path))
        return;
    const juce::String current = currentInfo->path;
    const auto folder = juce::File(current).getParentDirectory();
    if (!folder.isDirectory())
        return;

    auto files = folder.findChildFiles(juce::File::findFiles, false, "*.nam");
    std::stable_sort(files.begin(), files.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFileName().compareNatural(b.getFileName(), false) < 0;
    });
    const int n = files.size();
    if (n == 0)
        return;

    // Stays -1 when the current file isn't in the list, for example because its extension is not
    // ".nam"; stepping then starts from the last or the first file.
    int index = -1;
    for (int i = 0; i < n && index < 0; ++i)
        if (files.getReference(i).getFullPathName().equalsIgnoreCase(current))
            index = i;

    int target;
    // Adding n keeps the remainder from going negative: with 3 files, stepping back from index 0
    // gives (0 - 1 + 3) % 3 = 2.
    if (index >= 0)
        target = direction == -1 ? (index - 1 + n) % n : (index + 1) % n;
    else
        target = direction == -1 ? n - 1 : 0;

    const auto next = files.getReference(target).getFullPathName();
    // In a folder with one capture the target is the current file, which is not loaded again.
    if (!next.equalsIgnoreCase(current))
        loadFile(next);
}

bool CaptureSlot::currentFileExists() const
{
    // Works on a copy so that the disk is not touched while the lock is held.
    const auto copy = getInfo();
    return copy.has_value() && namesExistingFile(copy->path);
}

bool CaptureSlot::isLoading() const
{
    // The loader stops being busy once it has published its result, but `loading` stays set until
    // poll collects it, so the two together leave no gap before the install.
    return loader.isBusy() || loading.load();
}

juce::String CaptureSlot::getStatusMessage() const
{
    const juce::ScopedLock sl(lock);
    return statusMessage;
}

juce::String CaptureSlot::getDisplayName() const
{
    const juce::ScopedLock sl(lock);
    return info ? info->displayName : missingName;
}

juce::String CaptureSlot::getDescription() const
{
    const auto copy = getInfo();
    return copy ? oanam::describeCapture(*copy) : juce::String();
}

void CaptureSlot::poll()
{
    engine->takeRetiredCapture(); // deleted here, off the audio thread

    // Read before the result is taken. A cancel before takeResult removes the result in the
    // loader; one after it moves the counter past this value, so the taken result is refused.
    std::uint64_t cancelled;
    {
        const juce::ScopedLock sl(lock);
        cancelled = cancelGeneration;
    }

    if (auto result = loader.takeResult())
    {
        loading = false;
        if (result->capture != nullptr)
        {
            Expectation expect;
            expect.cancelGeneration = cancelled;
            expect.requireRate = true;
            commit(result->capture, true, result->compressedText, expect);
        }
        else
        {
            {
                const juce::ScopedLock sl(lock);
                // A failed load never reaches commit, so the cancel check is made here for its
                // error message.
                if (cancelled != cancelGeneration)
                    return;
                statusMessage = result->error;
            }
            changed();
        }
    }
    else if (loading && !loader.isBusy())
    {
        // The load ended without leaving a result, so nothing else would clear the flag.
        loading = false;
    }

    // Under the lock, so that an install (which clears the message and posts the
    // new capture together) can't fall between the engine's answer and the message.
    bool muted = false;
    {
        const juce::ScopedLock sl(lock);
        // Requiring an empty message also means the notice is set once and not on each poll while
        // the engine stays muted.
        if (info && statusMessage.isEmpty() && engine->isMuted())
        {
            statusMessage = kMutedCaptureMessage;
            muted = true;
        }
    }
    if (muted)
        changed();
}

void CaptureSlot::install(std::unique_ptr<oanam::LoadedCapture> capture, bool notify, juce::String compressed)
{
    commit(capture, notify, std::move(compressed), {});
}

// `capture` is moved from only on a successful install. When it is rejected or sent for
// rebuilding, the caller still owns it and destroys it after the lock is released.
CaptureSlot::Commit CaptureSlot::commit(std::unique_ptr<oanam::LoadedCapture>& capture, bool notify,
                                        juce::String compressed, const Expectation& expect)
{
    if (capture == nullptr)
        return Commit::rejected;

    // Compress outside the lock, and only when the text is new.
    bool reused = false;
    // A rebuild for a new rate arrives without compressed text but with the text the slot already
    // holds, so the stored copy serves and the compression is skipped.
    if (compressed.isEmpty())
    {
        {
            const juce::ScopedLock sl(lock);
            if (capture->fileText == fileText && compressedText.isNotEmpty())
            {
                compressed = compressedText;
                reused = true;
            }
        }
        if (compressed.isEmpty())
            compressed = oanam::compressCaptureText(capture->fileText);
    }

    // Copies only the descriptive part, because the capture itself is given to the engine before
    // the folder is recorded and onLoaded is called.
    const oanam::CaptureInfo description = *capture;
    {
        const juce::ScopedLock sl(lock);
        // An expectation left unset is not checked. Testing under the lock that also covers the
        // replacement means nothing can change between the two.
        if ((expect.contentGeneration && *expect.contentGeneration != contentGeneration)
            || (expect.cancelGeneration && *expect.cancelGeneration != cancelGeneration))
            return Commit::rejected;

        if (expect.requireRate && ratesDiffer(capture->hostSampleRate, hostSampleRate))
        {
            // The host changed its rate while this capture was being built: the
            // engine would park it and never play it, so build it again for the
            // current rate (from its text, keeping its measured loudness).
            loading = true;
            // The rebuilt capture comes back as an ordinary loader result and meets the same
            // checks in a later poll. `loading` is set again because poll cleared it before
            // calling.
            loader.requestRebuild(capture->fileText, capture->path, hostSampleRate, capture->playbackLoudness);
            return Commit::rebuilding;
        }

        statusMessage.clear();
        missingName.clear();
        missingPath.clear();
        if (reused && capture->fileText != fileText)
            compressed = oanam::compressCaptureText(capture->fileText); // the text changed meanwhile
        fileText = capture->fileText;
        compressedText = compressed;
        infoHostSampleRate = capture->hostSampleRate;
        info = description;
        // Makes a setSampleRate rebuild that started from the previous content fail its check.
        ++contentGeneration;
        // Posted under the lock so that the engine always ends up with the
        // capture the slot's record describes.
        engine->setPendingCapture(std::move(capture));
    }

    // Done after the lock is released, since it looks at the disk. A capture whose file is not on
    // this computer leaves the last folder alone.
    if (namesExistingFile(description.path))
        MachineSettings::getInstance().setLastFolder(juce::File(description.path).getParentDirectory().getFullPathName());

    if (notify && onLoaded)
        onLoaded(description);
    changed();
    return Commit::installed;
}

void CaptureSlot::setSampleRate(double rate)
{
    juce::String text, path;
    double loudness = oanam::kDefaultPlaybackLoudness;
    std::uint64_t generation;
    {
        const juce::ScopedLock sl(lock);
        // Stored before the early return, so later loads use the new rate even when there is
        // nothing to rebuild.
        hostSampleRate = rate;
        if (!info || !ratesDiffer(infoHostSampleRate, rate) || fileText.isEmpty())
            return;
        text = fileText;
        path = info->path;
        loudness = info->playbackLoudness;
        generation = contentGeneration;
    }

    juce::String error;
    auto capture = oanam::loadCaptureFromText(text, path, rate, loudness, error);
    if (capture != nullptr)
    {
        Expectation expect;
        // If another capture was installed or the slot was unloaded during the build, the counter
        // has moved on and this rebuild is dropped.
        expect.contentGeneration = generation;
        commit(capture, false, {}, expect);
        return;
    }

    {
        const juce::ScopedLock sl(lock);
        // An error about content that has since been replaced would mislead, so it is dropped too.
        if (generation != contentGeneration)
            return;
        statusMessage = error;
    }
    changed();
}

void CaptureSlot::cancelPendingLoad()
{
    const juce::ScopedLock sl(lock);
    // Covers a result that poll has already taken out of the loader, which the loader's own cancel
    // can no longer reach.
    ++cancelGeneration;
    loader.cancel();
    loading = false;
}

void CaptureSlot::unload()
{
    // Comes first, so that a load already under way can't fill the slot again after it is emptied.
    cancelPendingLoad();
    {
        const juce::ScopedLock sl(lock);
        info.reset();
        fileText.clear();
        compressedText.clear();
        statusMessage.clear();
        missingName.clear();
        missingPath.clear();
        ++contentGeneration;
        engine->setPendingCapture(nullptr);
    }
    changed();
}

void CaptureSlot::saveState(juce::ValueTree& tree) const
{
    std::optional<oanam::CaptureInfo> current;
    juce::String data, keptName, keptPath;
    {
        // One locked copy keeps the description and the compressed text from belonging to
        // different captures; the tree is written afterwards without the lock.
        const juce::ScopedLock sl(lock);
        current = info;
        data = compressedText;
        keptName = missingName;
        keptPath = missingPath;
    }

    const juce::Identifier pathKey(statePrefix + "Path"), nameKey(statePrefix + "Name"),
        dataKey(statePrefix + "Data"), loudnessKey(statePrefix + "Loudness");
    if (current)
    {
        tree.setProperty(pathKey, current->path, nullptr);
        tree.setProperty(nameKey, current->displayName, nullptr);
        tree.setProperty(dataKey, data, nullptr);
        tree.setProperty(loudnessKey, current->playbackLoudness, nullptr);
    }
    else if (keptPath.isNotEmpty())
    {
        tree.setProperty(pathKey, keptPath, nullptr);
        tree.setProperty(nameKey, keptName, nullptr);
        // restoreState prefers Data to Path, so data left from an earlier save would bring back
        // the wrong capture.
        tree.removeProperty(dataKey, nullptr);
        tree.removeProperty(loudnessKey, nullptr);
    }
    else
    {
        for (const auto& key : { pathKey, nameKey, dataKey, loudnessKey })
            tree.removeProperty(key, nullptr);
    }
}

void CaptureSlot::restoreState(const juce::ValueTree& tree)
{
    // The restored state decides the capture: a load the user started earlier
    // must not replace it when it finishes.
    cancelPendingLoad();

    // A property the tree lacks reads as an empty string, so missing and empty keys are treated
    // alike below.
    const auto data = tree.getProperty(statePrefix + "Data").toString();
    const auto path = tree.getProperty(statePrefix + "Path").toString();
    const auto name = tree.getProperty(statePrefix + "Name").toString();

    bool loaded;
    juce::String loadedPath, loadedData;
    double rate;
    {
        const juce::ScopedLock sl(lock);
        loaded = info.has_value();
        loadedPath = loaded ? info->path : juce::String();
        loadedData = compressedText;
        rate = hostSampleRate;
    }

    if (data.isNotEmpty())
    {
        // The same data is already loaded, so the playing capture is left undisturbed.
        if (loaded && data == loadedData)
            return;
        const auto text = oanam::decompressCaptureText(data);
        std::optional<double> savedLoudness;
        const juce::Identifier loudnessKey(statePrefix + "Loudness");
        // Without a saved loudness the optional stays empty and the reader measures the capture.
        if (tree.hasProperty(loudnessKey))
            savedLoudness = static_cast<double>(tree.getProperty(loudnessKey));
        juce::String error;
        auto capture = oanam::loadCaptureFromText(text, path, rate, savedLoudness, error);
        if (capture != nullptr)
        {
            // The saved data is this text's compressed form already.
            commit(capture, false, data, {});
            return;
        }
        {
            const juce::ScopedLock sl(lock);
            statusMessage = kUnreadableStateMessage + error;
        }
        changed();
        return;
    }

    if (path.isNotEmpty())
    {
        if (loaded && loadedPath == path)
            return;
        juce::String error;
        std::unique_ptr<oanam::LoadedCapture> capture;
        // A path that isn't absolute here, such as a Windows path on macOS, skips the reader and
        // is handled as a missing file.
        if (juce::File::isAbsolutePath(path))
            capture = oanam::loadCaptureFromFile(path, rate, error);
        if (capture != nullptr)
        {
            commit(capture, false, {}, {});
            return;
        }
        {
            const juce::ScopedLock sl(lock);
            info.reset();
            fileText.clear();
            compressedText.clear();
            // A state without a name still shows something useful: "C:\amps\a2.nam" gives "a2".
            missingName = name.isNotEmpty() ? name : fileStem(path);
            missingPath = path;
            statusMessage = kMissingCaptureMessage;
            ++contentGeneration;
            engine->setPendingCapture(nullptr);
        }
        changed();
        return;
    }

    if (loaded)
        unload();
}

bool CaptureSlot::hasCapture() const
{
    const juce::ScopedLock sl(lock);
    return info.has_value();
}

std::optional<oanam::CaptureInfo> CaptureSlot::getInfo() const
{
    const juce::ScopedLock sl(lock);
    return info;
}

juce::String CaptureSlot::getFileText() const
{
    const juce::ScopedLock sl(lock);
    return fileText;
}

juce::String CaptureSlot::getCompressedText() const
{
    const juce::ScopedLock sl(lock);
    return compressedText;
}

juce::String CaptureSlot::getMissingName() const
{
    const juce::ScopedLock sl(lock);
    return missingName;
}

juce::String CaptureSlot::getMissingPath() const
{
    const juce::ScopedLock sl(lock);
    return missingPath;
}

double CaptureSlot::getHostSampleRate() const
{
    const juce::ScopedLock sl(lock);
    return hostSampleRate;
}

// Zero until the first install. Unloading doesn't reset it, so it means something only while a
// capture is held.
double CaptureSlot::getInfoHostSampleRate() const
{
    const juce::ScopedLock sl(lock);
    return infoHostSampleRate;
}
