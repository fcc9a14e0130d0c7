#include "capture/MachineSettings.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

std::atomic<bool> MachineSettings::calibrateInputFlag{false};
std::atomic<float> MachineSettings::interfaceDbuLevel{12.0f};

namespace
{
const char* const kCalibrateInputKey = "calibrateInput";
const char* const kInterfaceDbuKey = "interfaceDbu";
const char* const kLastFolderKey = "lastFolder";

double clampInterfaceDbu(double value)
{
    if (!std::isfinite(value))
        return MachineSettings::kDefaultInterfaceDbu;
    return juce::jlimit(MachineSettings::kMinInterfaceDbu, MachineSettings::kMaxInterfaceDbu, value);
}
} // namespace

juce::PropertiesFile::Options MachineSettings::fileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "NAM";
    options.filenameSuffix = ".settings";
    options.folderName = "Oskendrale Audio";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 0; // every change is written at once
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File MachineSettings::defaultSettingsFile()
{
   #if JUCE_LINUX || JUCE_BSD
    // The per-user application-data folder (~/.config), like the other systems,
    // rather than a folder directly in the home folder.
    const juce::File dataFolder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    if (dataFolder == juce::File())
        return {};
    const auto options = fileOptions();
    return dataFolder.getChildFile(options.folderName).getChildFile(options.applicationName + options.filenameSuffix);
   #else
    return fileOptions().getDefaultFile();
   #endif
}

namespace
{
// The process-wide object lives until the framework shuts down (at the latest
// when the process ends), so that its file object is gone before the
// framework's own end-of-process checks run.
struct ProcessWideSettings : juce::DeletedAtShutdown
{
    ProcessWideSettings() : settings(MachineSettings::defaultSettingsFile()) {}
    ~ProcessWideSettings() override;
    MachineSettings settings;
};

std::atomic<ProcessWideSettings*> processWide{nullptr};
juce::CriticalSection processWideLock;

ProcessWideSettings::~ProcessWideSettings()
{
    processWide.store(nullptr);
}
} // namespace

MachineSettings& MachineSettings::getInstance()
{
    if (auto* existing = processWide.load())
        return existing->settings;
    const juce::ScopedLock sl(processWideLock);
    if (processWide.load() == nullptr)
        processWide.store(new ProcessWideSettings());
    return processWide.load()->settings;
}

MachineSettings::MachineSettings(const juce::File& fileToUse)
: settingsFile(fileToUse)
{
}

MachineSettings::~MachineSettings() = default;

MachineSettings::FileStamp MachineSettings::readFileStamp() const
{
    FileStamp stamp;
    if (settingsFile == juce::File())
        return stamp;
    // The file system's full precision: the framework's own file times are
    // whole seconds on some systems, which would hide a second change made
    // within the same second.
    const std::filesystem::path path(reinterpret_cast<const char8_t*>(settingsFile.getFullPathName().toRawUTF8()));
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (!ec)
    {
        const auto sinceEpoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
        stamp.time = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec)
        stamp.size = static_cast<std::int64_t>(size);
    return stamp;
}

void MachineSettings::rememberFileStamp()
{
    fileStamp = readFileStamp();
}

juce::PropertiesFile* MachineSettings::getFile()
{
    if (file == nullptr && settingsFile != juce::File())
    {
        file = std::make_unique<juce::PropertiesFile>(settingsFile, fileOptions());
        loadFromFile();
    }
    return file.get();
}

void MachineSettings::loadFromFile()
{
    if (file != nullptr)
    {
        calibrateInput = file->getBoolValue(kCalibrateInputKey, false);
        interfaceDbu = clampInterfaceDbu(file->getDoubleValue(kInterfaceDbuKey, kDefaultInterfaceDbu));
        lastFolder = file->getValue(kLastFolderKey, {});
        rememberFileStamp();
    }
    calibrateInputFlag.exchange(calibrateInput);
    interfaceDbuLevel.exchange(static_cast<float>(interfaceDbu));
}

void MachineSettings::save()
{
    calibrateInputFlag.exchange(calibrateInput);
    interfaceDbuLevel.exchange(static_cast<float>(interfaceDbu));

    auto* props = getFile();
    if (props == nullptr)
        return;
    // The three keys are written together in one save (the framework writes
    // through a temporary file and renames it into place), so that another
    // process never reads a file holding only some of them. Nothing is
    // written when no value changed and no earlier write is still owed; a
    // failure to write leaves the values in memory.
    {
        const juce::ScopedLock propsLock(props->getLock());
        auto& all = props->getAllProperties();
        bool changed = false;
        const auto put = [&](const char* key, const juce::var& value) {
            const juce::String text = value.toString();
            if (!all.containsKey(key) || all[key] != text)
            {
                all.set(key, text);
                changed = true;
            }
        };
        put(kCalibrateInputKey, calibrateInput);
        put(kInterfaceDbuKey, interfaceDbu);
        put(kLastFolderKey, lastFolder);
        if (changed)
            props->setNeedsToBeSaved(true);
    }
    props->saveIfNeeded();
    // Remember our own write, so that it does not look like another process's.
    rememberFileStamp();
}

void MachineSettings::reloadLocked()
{
    if (getFile() == nullptr)
        return;
    if (readFileStamp() == fileStamp)
        return;
    // Read into a fresh object so that a file that cannot be parsed (half
    // written by some other program, or damaged) changes nothing: the values
    // stay and the next call tries again. A file that parses replaces what was
    // read before, so a key it lacks reads as its default.
    auto fresh = std::make_unique<juce::PropertiesFile>(settingsFile, fileOptions());
    if (!fresh->isValidFile())
        return;
    file = std::move(fresh);
    loadFromFile();
}

void MachineSettings::reloadIfChanged()
{
    const juce::ScopedLock sl(lock);
    reloadLocked();
}

bool MachineSettings::getCalibrateInput()
{
    const juce::ScopedLock sl(lock);
    getFile();
    return calibrateInput;
}

double MachineSettings::getInterfaceDbu()
{
    const juce::ScopedLock sl(lock);
    getFile();
    return interfaceDbu;
}

juce::String MachineSettings::getLastFolder()
{
    const juce::ScopedLock sl(lock);
    getFile();
    return lastFolder;
}

juce::File MachineSettings::getCaptureFolder()
{
    const juce::ScopedLock sl(lock);
    getFile();
    if (lastFolder.isNotEmpty() && juce::File::isAbsolutePath(lastFolder))
    {
        const juce::File folder(lastFolder);
        if (folder.isDirectory())
            return folder;
    }
    const juce::File documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    if (documents != juce::File() && documents.isDirectory())
        return documents;
    return {};
}

void MachineSettings::setCalibrateInput(bool on)
{
    const juce::ScopedLock sl(lock);
    reloadLocked();
    calibrateInput = on;
    save();
}

void MachineSettings::setInterfaceDbu(double dbu)
{
    const juce::ScopedLock sl(lock);
    reloadLocked();
    if (std::isfinite(dbu))
        interfaceDbu = clampInterfaceDbu(dbu);
    save();
}

void MachineSettings::setLastFolder(const juce::String& folderPath)
{
    const juce::ScopedLock sl(lock);
    reloadLocked();
    lastFolder = folderPath;
    save();
}

std::int64_t MachineSettings::getRememberedFileTime()
{
    const juce::ScopedLock sl(lock);
    return fileStamp.time;
}
