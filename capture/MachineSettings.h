#pragma once
// The choices that belong to the user's machine rather than to one plug-in
// instance: input calibration, the audio interface's reference level and the
// folder of the last loaded capture. One object per process, backed by one
// small XML properties file ("NAM.settings" in the per-user application-data
// folder, subfolder "Oskendrale Audio") that every instance in every process
// shares; each instance reloads it when the file changes on disk.
//
// Every member function takes the object's lock for its whole run, file input
// and output included. The audio thread never takes it: it reads only the two
// atomics below.

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <memory>

class MachineSettings
{
public:
    // Mirrors of the calibration switch and the interface level for the audio
    // thread; written whenever the values are read from the file or saved.
    static std::atomic<bool> calibrateInputFlag;
    static std::atomic<float> interfaceDbuLevel;
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<float>::is_always_lock_free);

    static constexpr double kDefaultInterfaceDbu = 12.0;
    static constexpr double kMinInterfaceDbu = -10.0;
    static constexpr double kMaxInterfaceDbu = 30.0;

    // The process-wide object, created on first use (thread-safe) and destroyed
    // when the framework shuts down, at the latest at process exit.
    static MachineSettings& getInstance();

    // Where the process-wide object keeps its file:
    // <user application data>/Oskendrale Audio/NAM.settings (on Linux
    // ~/.config/Oskendrale Audio/NAM.settings).
    static juce::File defaultSettingsFile();
    // The properties-file options of the settings file.
    static juce::PropertiesFile::Options fileOptions();

    // An object on the given file (getInstance uses defaultSettingsFile()).
    // Nothing is read until the first operation.
    explicit MachineSettings(const juce::File& settingsFile);
    ~MachineSettings();

    // Re-reads the file when it changed on disk since this object last read or
    // wrote it. A file that exists but cannot be parsed (for example one being
    // written by another program) is ignored: the values are kept and the read
    // is tried again on the next call.
    void reloadIfChanged();

    bool getCalibrateInput();
    double getInterfaceDbu();
    // The last capture folder when it exists, else the user's Documents folder,
    // else an empty juce::File.
    juce::File getCaptureFolder();
    juce::String getLastFolder();

    // Store and save at once. Each first picks up a change another process made
    // to the file, so that saving writes back that process's other values.
    void setCalibrateInput(bool on);
    void setInterfaceDbu(double dbu); // clamped to -10 ... 30; a value that is not finite is ignored
    void setLastFolder(const juce::String& folderPath);

    // The file's last-write time in nanoseconds since 1970 as last read or
    // written by this object (0 when unreadable); exposed for tests.
    std::int64_t getRememberedFileTime();

private:
    juce::PropertiesFile* getFile();
    void loadFromFile();
    void save();
    void reloadLocked();
    void rememberFileStamp();

    struct FileStamp
    {
        std::int64_t time = 0;  // nanoseconds since 1970, 0 when unreadable
        std::int64_t size = -1; // bytes, -1 when unreadable
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp readFileStamp() const;

    juce::CriticalSection lock;
    const juce::File settingsFile;
    std::unique_ptr<juce::PropertiesFile> file;
    FileStamp fileStamp;
    bool calibrateInput = false;
    double interfaceDbu = kDefaultInterfaceDbu;
    juce::String lastFolder;

    JUCE_DECLARE_NON_COPYABLE(MachineSettings)
};
