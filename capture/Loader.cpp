#include "capture/Loader.h"

namespace oanam
{

juce::String compressCaptureText(const juce::String& fileText)
{
    juce::MemoryOutputStream compressed;
    {
        // Window bits 0 selects zlib's default of 15 and the zlib container;
        // the compressor uses memory level 8 and the default strategy.
        juce::GZIPCompressorOutputStream zip(compressed, 9);
        zip.write(fileText.toRawUTF8(), fileText.getNumBytesAsUTF8());
        zip.flush();
    }
    return compressed.getMemoryBlock().toBase64Encoding();
}

namespace
{
// The characters of the encoding, in order (the point stands for 0).
constexpr const char* kBase64Characters = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// Checks the base-64 form before juce::MemoryBlock decodes it: the block would
// otherwise be sized from the count alone (a huge or negative count exhausts
// memory) and quietly skip characters it doesn't know.
bool isWellFormedBase64(const juce::String& data)
{
    const int dot = data.indexOfChar('.');
    if (dot <= 0 || dot > 11)
        return false;
    const auto count = data.substring(0, dot);
    if (!count.containsOnly("0123456789"))
        return false;
    const auto bytes = count.getLargeIntValue();
    if (bytes > kMaxCaptureFileBytes)
        return false;
    const auto chars = data.substring(dot + 1);
    if (!chars.containsOnly(kBase64Characters))
        return false;
    return static_cast<juce::int64>(chars.length()) == (bytes * 8 + 5) / 6;
}
} // namespace

juce::String decompressCaptureText(const juce::String& data)
{
    if (!isWellFormedBase64(data))
        return {};
    juce::MemoryBlock block;
    if (!block.fromBase64Encoding(data))
        return {};

    juce::MemoryInputStream source(block, false);
    juce::GZIPDecompressorInputStream unzip(source);
    juce::MemoryOutputStream text;
    juce::HeapBlock<char> chunk(65536);
    for (;;)
    {
        const int got = unzip.read(chunk.get(), 65536);
        if (got <= 0)
            break;
        text.write(chunk.get(), static_cast<size_t>(got));
        if (static_cast<juce::int64>(text.getDataSize()) > kMaxCaptureFileBytes)
            return {}; // more than any capture file the reader would accept
    }
    return juce::String::fromUTF8(static_cast<const char*>(text.getData()), static_cast<int>(text.getDataSize()));
}

Loader::Loader() : juce::Thread("Capture loader") {}

Loader::~Loader()
{
    signalThreadShouldExit();
    wake.signal();
    stopThread(10000);

    std::optional<LoadResult> unread;
    {
        const juce::ScopedLock sl(lock);
        unread = std::move(result);
        result.reset();
        request.reset();
    }
}

void Loader::requestLoad(const juce::String& path, double hostSampleRate)
{
    LoadRequest r;
    r.path = path;
    r.hostSampleRate = hostSampleRate;
    post(std::move(r));
}

void Loader::requestRebuild(const juce::String& fileText, const juce::String& path, double hostSampleRate,
                            std::optional<double> savedLoudness)
{
    LoadRequest r;
    r.path = path;
    r.hostSampleRate = hostSampleRate;
    r.fileText = fileText;
    r.savedLoudness = savedLoudness;
    post(std::move(r));
}

void Loader::post(LoadRequest r)
{
    std::optional<LoadResult> unread; // deleted after the lock is released
    {
        const juce::ScopedLock sl(lock);
        r.id = newestId.fetch_add(1) + 1;
        request = std::move(r);
        unread = std::move(result);
        result.reset();
    }
    wake.signal();
}

void Loader::cancel()
{
    std::optional<LoadResult> unread;
    {
        const juce::ScopedLock sl(lock);
        newestId.fetch_add(1); // a running load is no longer the newest
        request.reset();
        unread = std::move(result);
        result.reset();
    }
}

bool Loader::isBusy() const
{
    const juce::ScopedLock sl(lock);
    return request.has_value() || (working.load() == 1 && isNewest(workingId));
}

std::optional<LoadResult> Loader::takeResult()
{
    std::optional<LoadResult> taken;
    const juce::ScopedLock sl(lock);
    taken = std::move(result);
    result.reset();
    return taken;
}

void Loader::run()
{
    while (!threadShouldExit())
    {
        std::optional<LoadRequest> next;
        {
            const juce::ScopedLock sl(lock);
            next = std::move(request);
            request.reset();
            if (next)
            {
                working = 1;
                workingId = next->id;
            }
        }

        if (!next)
        {
            wake.wait(200);
            continue;
        }

        LoadResult done;
        done.id = next->id;
        // Each stage first checks whether the thread must exit or the request was
        // superseded, so that closing the plug-in never waits for work that will
        // be thrown away.
        if (!threadShouldExit() && isNewest(next->id))
        {
            if (next->fileText)
                done.capture = loadCaptureFromText(*next->fileText, next->path, next->hostSampleRate,
                                                   next->savedLoudness, done.error);
            else
                done.capture = loadCaptureFromFile(next->path, next->hostSampleRate, done.error);
        }
        if (done.capture != nullptr && !threadShouldExit() && isNewest(next->id))
            done.compressedText = compressCaptureText(done.capture->fileText);

        std::optional<LoadResult> discarded; // deleted after the lock is released
        {
            const juce::ScopedLock sl(lock);
            const bool publish = !threadShouldExit() && isNewest(next->id)
                                 && (done.capture != nullptr || done.error.isNotEmpty());
            if (publish)
            {
                discarded = std::move(result);
                result = std::move(done);
            }
            else
            {
                discarded = std::move(done);
            }
            working = 0;
        }
    }
}

} // namespace oanam
