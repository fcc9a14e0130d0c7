#pragma once
// The background thread that reads and builds captures for the capture slot,
// and the compression of a capture's file text for the saved state.
//
// The loader keeps one request slot and one result slot. A new request replaces
// a request that has not started and deletes a result that nobody has taken; a
// load that finishes after a newer request (or a cancel) was made is thrown
// away. So after a burst of requests only the newest capture is built to
// completion and published.
//
// Threads: requestLoad, requestRebuild, cancel, isBusy and takeResult may be
// called from any thread except the audio thread; run is the loader's own
// thread. The lock is held only to move requests and results in and out, never
// while a capture is built, compressed or deleted.

#include "capture/CaptureReader.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>

namespace oanam
{

// The capture's file text in the saved state's form: its UTF-8 bytes compressed
// as a zlib stream (deflate level 9, window bits 15, memory level 8, default
// strategy), written in juce::MemoryBlock's base-64 form (the byte count in
// decimal, a point, then six bits per character).
juce::String compressCaptureText(const juce::String& fileText);

// The reverse of compressCaptureText. Returns an empty text when the data is not
// in that base-64 form, is not a zlib stream, or would decode or unpack to more
// than kMaxCaptureFileBytes (so a hostile state can't exhaust memory).
juce::String decompressCaptureText(const juce::String& data);

// One load: a file to read, or (when fileText is set) the text of a capture to
// rebuild, for the given host rate.
struct LoadRequest
{
    juce::String path;
    double hostSampleRate = 48000.0;
    int id = 0;
    std::optional<juce::String> fileText;   // rebuild from this text instead of reading the file
    std::optional<double> savedLoudness;    // used with fileText instead of measuring again
};

// A finished load: the capture (null on failure) or the reader's message, and
// the capture's file text compressed for the saved state.
struct LoadResult
{
    std::unique_ptr<LoadedCapture> capture;
    juce::String error;
    juce::String compressedText;
    int id = 0;
};

class Loader : public juce::Thread
{
public:
    Loader();
    // Asks the thread to exit, wakes it and waits for it up to 10 seconds; then
    // deletes an unread result and drops a waiting request.
    ~Loader() override;

    // Starts loading the file at `path` for `hostSampleRate`; supersedes every
    // earlier request.
    void requestLoad(const juce::String& path, double hostSampleRate);
    // Starts rebuilding a capture from its file text for `hostSampleRate`;
    // supersedes every earlier request like requestLoad.
    void requestRebuild(const juce::String& fileText, const juce::String& path, double hostSampleRate,
                        std::optional<double> savedLoudness);
    // Drops a waiting request and an unread result, and makes a load that is
    // running now throw its capture away when it finishes.
    void cancel();

    // A request is waiting, or a load that is still the newest is running.
    bool isBusy() const;
    // Moves the finished result out, if there is one.
    std::optional<LoadResult> takeResult();

    void run() override;

private:
    void post(LoadRequest request);
    bool isNewest(int id) const noexcept { return id == newestId.load(); }

    juce::CriticalSection lock;
    std::optional<LoadRequest> request;  // guarded by lock
    std::optional<LoadResult> result;    // guarded by lock
    std::atomic<int> newestId { 0 };     // changed only under lock
    std::atomic<int> working { 0 };      // changed only under lock
    int workingId = 0;                   // guarded by lock
    juce::WaitableEvent wake;

    JUCE_DECLARE_NON_COPYABLE(Loader)
};

} // namespace oanam
