#pragma once
// The processor's holder of the current capture.
//
// The slot owns the loader thread that reads and builds captures, keeps what the
// saved state and the editor need to know about the current capture (its
// description, path, file text and the compressed copy of that text, the last
// status message, whether a load is running), steps through the ".nam" files of
// the current capture's folder and hands every new capture to the capture
// engine.
//
// Threads: the editor and the processor's timer use the slot on the message
// thread; prepareToPlay (setSampleRate) and the state save and restore use it on
// the host's thread. The slot's texts and description are guarded by one lock
// that is held only to copy or replace them (never while a capture is built or
// a file is read, never by the audio thread, which never calls the slot), and
// every getter hands out a copy. Installs carry a check of what changed since
// the capture was requested, so that a capture built for an old state or rate
// can never replace a newer one.

#include "capture/CaptureEngine.h"
#include "capture/CaptureReader.h"
#include "capture/Loader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CaptureSlot
{
public:
    // Starts the loader thread at low priority and reloads the machine-wide
    // settings. `engine` must outlive the slot.
    CaptureSlot(CaptureEngine* engine, const juce::String& statePrefix);
    // Stops the loader thread, waiting for a running load up to 10 seconds.
    ~CaptureSlot();

    // Called after a capture from the loader thread was installed (message thread).
    std::function<void(const oanam::CaptureInfo&)> onLoaded;
    // Called after every change of the capture or the status message.
    std::function<void()> onChanged;

    // Message thread (editor).
    void loadFile(const juce::String& path);
    // -1: the previous capture file of the current capture's folder, anything
    // else the next; in natural order ("a2.nam" before "a10.nam"), wrapping
    // around at both ends.
    void step(int direction);

    bool currentFileExists() const;
    bool isLoading() const;
    juce::String getStatusMessage() const;
    juce::String getDisplayName() const;
    juce::String getDescription() const;

    // Message thread (the processor's timer, every 100 ms): deletes the capture
    // the engine retired and installs a finished load, or stores its error; and
    // when the engine muted the capture that plays, says so in the status message
    // (kMutedCaptureMessage), unless another message is showing.
    void poll();

    // Makes `capture` current and posts it to the engine; a null capture changes
    // nothing. `notify` calls onLoaded (the timer passes true, state restore and
    // preparation false). `compressedText`, when given, is the capture's file text
    // already in the saved state's form, so it is not compressed again.
    void install(std::unique_ptr<oanam::LoadedCapture> capture, bool notify, juce::String compressedText = {});

    // Host thread (prepareToPlay, after the engine was prepared): loads are built
    // for `rate` from now on, and the current capture is rebuilt for it when it
    // was built for a rate more than 1 Hz away.
    void setSampleRate(double rate);

    // Drops the current capture and every message, and cancels a load in flight.
    void unload();

    // Cancels a load in flight: a waiting request, an unread result and a load
    // that is running now are all thrown away.
    void cancelPendingLoad();

    // The capture part of the plug-in state, on the processor's live parameter
    // tree; the keys are the state prefix followed by "Path", "Name", "Data" and
    // "Loudness".
    // saveState: with a capture, writes Path (its path), Name (its display name),
    // Data (the compressed text) and Loudness (its playback loudness); without one
    // but with a kept missing path, writes Path and Name from the kept values and
    // removes Data and Loudness; otherwise removes all four.
    void saveState(juce::ValueTree& tree) const;
    // restoreState: cancels a load in flight, then rebuilds from Data when it is
    // not empty (and differs from the loaded capture's compressed text, or nothing
    // is loaded); else loads from Path when it is not empty (and nothing is loaded
    // or the loaded capture's path differs), keeping a missing file's path and
    // name for the next save; else unloads a loaded capture. Builds on the
    // calling thread and installs without onLoaded.
    void restoreState(const juce::ValueTree& tree);

    // Copies of the slot's record, for the state code and tests.
    bool hasCapture() const;
    std::optional<oanam::CaptureInfo> getInfo() const;
    juce::String getFileText() const;
    juce::String getCompressedText() const;
    juce::String getMissingName() const;
    juce::String getMissingPath() const;
    double getHostSampleRate() const;
    double getInfoHostSampleRate() const;
    const juce::String& getStatePrefix() const noexcept { return statePrefix; }

    static constexpr const char* kMissingCaptureMessage = "Couldn't find this capture on this computer. Load it again.";
    static constexpr const char* kUnreadableStateMessage = "The saved capture couldn't be read: ";
    static constexpr const char* kMutedCaptureMessage =
        "Muted: this capture's output went out of range. Load another capture.";

private:
    // What an install must still find to go ahead.
    struct Expectation
    {
        std::optional<std::uint64_t> contentGeneration; // nothing installed or unloaded since
        std::optional<std::uint64_t> cancelGeneration;  // no load cancelled since
        bool requireRate = false;                       // built for the current host rate
    };
    enum class Commit { installed, rejected, rebuilding };
    Commit commit(std::unique_ptr<oanam::LoadedCapture>& capture, bool notify, juce::String compressedText,
                  const Expectation& expectation);
    void changed() const;

    CaptureEngine* const engine;
    const juce::String statePrefix;

    mutable juce::CriticalSection lock; // guards everything below up to the loader
    double hostSampleRate = 48000.0;
    std::optional<oanam::CaptureInfo> info;
    juce::String fileText;
    juce::String compressedText;
    juce::String statusMessage;
    juce::String missingName, missingPath;
    double infoHostSampleRate = 0.0;
    std::uint64_t contentGeneration = 0; // bumped by every install, unload and missing restore
    std::uint64_t cancelGeneration = 0;  // bumped by every cancel

    std::atomic<bool> loading { false };

    // Last, so that its thread is stopped before anything else is destroyed.
    oanam::Loader loader;

    JUCE_DECLARE_NON_COPYABLE(CaptureSlot)
};
