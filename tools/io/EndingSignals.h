#pragma once
// The signals that end a tool, and what they remove before the tool ends.
//
// A tool registers what a signal must not leave behind (the temporary file of an output
// being written, a folder made for outputs) while it exists. A signal that ends the tool
// removes the files registered, then the folders registered as far as they are empty,
// and the tool then ends as the signal would have ended it. Registering and removing
// happen while the signals wait (SignalsWait), as do the renames of a commit: a signal
// never finds a file created but not yet registered, nor a name being freed, nor a
// commit half done. Plain C++ and POSIX, so that the tools built without the framework
// use it too.

#include <csignal>

namespace velvane::io
{
// Makes the signals that end a tool from outside (an interrupt, a quit, a request to
// stop, a hang-up, an abort sent by another process, a limit of processor time, an
// alarm, the user signals) wait in every thread, and takes them in one thread of its
// own: a signal that arrives while the signals wait ends the tool once the wait is over;
// either way the tool then ends as the signal would have ended it. Signals the tool was
// started ignoring, or that something else handles, are left as they are. Call it at the
// top of main, before any thread starts (the framework's, a plug-in's), so that every
// thread inherits the mask; a later call does nothing. Without it, the ending signals
// are handled by whichever thread they reach, and wait only in a thread inside a
// SignalsWait.
void takeEndingSignals();

// Handles the signals a thread brings on itself (a crash, an abort, a closed pipe) where
// they arrive, removing what is registered first, and the ending signals too where
// takeEndingSignals has not run; ignores a file-size limit's signal, so that a write past
// it fails with an error the tool reports. Done once, the first time it is called.
void prepareSignals();

// While one lives, the signals that end the tool wait: in this thread they are held (and
// so is a closed pipe's), and the thread that takes them waits for the end of every
// SignalsWait before it removes anything. One may be made inside another.
class SignalsWait
{
public:
    SignalsWait();
    ~SignalsWait();
    SignalsWait(const SignalsWait&) = delete;
    SignalsWait& operator=(const SignalsWait&) = delete;

private:
    sigset_t before_ {};
};

// True once a signal that ends the tool has arrived: taken by the thread that takes them,
// or still waiting for it (or, without that thread, held in this one). Called inside a
// SignalsWait, so that the answer holds until it ends.
bool endingSignalArrived();

// Waits, outside any SignalsWait, for the signal that has arrived to end the tool.
[[noreturn]] void waitForEndingSignal();

// A file or folder registered for removal.
struct PendingSlot;

// Registers `path` (which must stay as it is until dropped) for removal by a signal that
// ends the tool: a file, or a folder removed after every file, when empty. Called inside
// a SignalsWait, so that the signal finds the path registered once it exists.
PendingSlot* addPending(const char* path, bool folder);

// Drops a registration (inside a SignalsWait); `slot` becomes null. Null does nothing.
void dropPending(PendingSlot*& slot);
} // namespace velvane::io
