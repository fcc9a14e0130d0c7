#include "tools/io/EndingSignals.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace velvane::io
{
// What is registered for removal. The slots form a list that only grows, each slot
// reused once free, so that any number of files can be registered at once; a signal
// handler only reads pointers, which keeps it async-signal-safe.
struct PendingSlot
{
    std::atomic<const char*> path { nullptr };
    std::atomic<bool> folder { false };
    PendingSlot* next = nullptr;
};

namespace
{
std::atomic<PendingSlot*> pendingSlots { nullptr };

// The signals that end a tool when they come from outside it: an interrupt or a quit
// from the terminal, a request to stop, a hang-up, a limit of processor time, an alarm,
// the user signals, an abort sent by another process.
constexpr int kEndingSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2 };
// The signals a thread brings on itself, delivered to that thread: a crash, which can't
// be made to wait as it comes back at once; an abort (which lets its signal through
// whatever waits); a write to a closed pipe (no thread writes to a pipe while signals
// wait). Handled where they arrive.
constexpr int kOwnSignals[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE };

// Held by every SignalsWait, and by the thread that takes the ending signals from the
// moment it has one, never to release it: a signal waits for the end of every
// SignalsWait, and none starts once a signal has come. Recursive, as a SignalsWait may
// be made inside another (an output discarded during a commit).
std::recursive_mutex& waitLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// True once takeEndingSignals has run: the ending signals wait in every thread and one
// thread takes them.
std::atomic<bool> endingSignalsTaken { false };

// True once the thread that takes the ending signals has one.
std::atomic<bool> endingSignalTaken { false };

// The ending signals the tool handles itself (taken by its thread, or handled where they
// arrive), set before any thread but that one runs: others may be ignored, or handled
// by something else, and never end it.
sigset_t handledEnding;
std::atomic<bool> handledEndingSet { false };

// The files first, then the folders, inner ones before the folders around them: each
// pass removes the folders emptied by the last, until one removes none.
void removePending() noexcept
{
    int folders = 0;
    for (PendingSlot* slot = pendingSlots.load(); slot != nullptr; slot = slot->next)
        if (const char* path = slot->path.load())
        {
            if (slot->folder)
                ++folders;
            else
                ::unlink(path);
        }
    for (bool removed = true; removed && folders > 0;)
    {
        removed = false;
        for (PendingSlot* slot = pendingSlots.load(); slot != nullptr; slot = slot->next)
            if (const char* path = slot->path.load(); path != nullptr && slot->folder && ::rmdir(path) == 0)
            {
                removed = true;
                --folders;
            }
    }
}

void removePendingAndStop(int signal)
{
    removePending();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// True when nothing else (a sanitizer, a signal ignored from the start, as a background
// job's interrupt) handles `signal`: the tools take only such signals (and those they
// already handle themselves).
bool atDefault(int signal)
{
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0
           && (current.sa_handler == SIG_DFL || current.sa_handler == removePendingAndStop);
}

// The thread that takes the ending signals: it waits for the signals' waits to end,
// removes what is registered and ends the process with the signal, as the signal itself
// would have.
void takeSignals(sigset_t waited)
{
    for (;;)
    {
        int signal = 0;
        if (::sigwait(&waited, &signal) != 0)
            continue;
        endingSignalTaken.store(true);
        waitLock().lock(); // never released: the process ends here
        removePending();
        std::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::raise(signal);
        std::_Exit(128 + signal);
    }
}
} // namespace

void prepareSignals()
{
    static const bool prepared = [] {
        for (int signal : kOwnSignals)
            if (atDefault(signal))
                std::signal(signal, removePendingAndStop);
        // Without a thread that takes them, the ending signals are handled where they
        // arrive, and wait in a thread inside a SignalsWait.
        if (!endingSignalsTaken.load())
        {
            sigemptyset(&handledEnding);
            for (int signal : kEndingSignals)
                if (atDefault(signal))
                {
                    std::signal(signal, removePendingAndStop);
                    sigaddset(&handledEnding, signal);
                }
            handledEndingSet.store(true);
        }
        // Past a file-size limit a write fails with an error the tool reports, instead of
        // the signal ending the tool with the temporary file left behind.
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void) prepared;
}

void takeEndingSignals()
{
    static const bool taken = [] {
        sigset_t waited;
        sigemptyset(&waited);
        for (int signal : kEndingSignals)
            if (atDefault(signal))
                sigaddset(&waited, signal);
        // Every thread started from here on inherits the mask: none of them can be ended
        // by these signals, which only the thread below takes.
        if (::pthread_sigmask(SIG_BLOCK, &waited, nullptr) != 0)
            return false;
        handledEnding = waited;
        handledEndingSet.store(true);
        endingSignalsTaken.store(true);
        std::thread(takeSignals, waited).detach();
        prepareSignals();
        return true;
    }();
    (void) taken;
}

bool endingSignalArrived()
{
    if (endingSignalTaken.load())
        return true;
    sigset_t pending;
    if (!handledEndingSet.load() || ::sigpending(&pending) != 0)
        return false;
    for (int signal : kEndingSignals)
        if (sigismember(&pending, signal) == 1 && sigismember(&handledEnding, signal) == 1)
            return true;
    return false;
}

void waitForEndingSignal()
{
    for (;;)
        ::pause();
}

SignalsWait::SignalsWait()
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kEndingSignals)
        sigaddset(&held, signal);
    sigaddset(&held, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    waitLock().lock();
}

SignalsWait::~SignalsWait()
{
    waitLock().unlock();
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

PendingSlot* addPending(const char* path, bool folder)
{
    for (PendingSlot* slot = pendingSlots.load(); slot != nullptr; slot = slot->next)
    {
        // A free slot is taken by its path, its kind set first: slots are taken and freed
        // only inside a SignalsWait, while no signal removes anything.
        const char* empty = nullptr;
        if (slot->path.load() == nullptr)
        {
            slot->folder.store(folder);
            if (slot->path.compare_exchange_strong(empty, path))
                return slot;
        }
    }
    auto* slot = new PendingSlot; // never freed: a handler may be walking the list
    slot->folder.store(folder);
    slot->path.store(path);
    slot->next = pendingSlots.load();
    while (!pendingSlots.compare_exchange_weak(slot->next, slot))
    {
    }
    return slot;
}

void dropPending(PendingSlot*& slot)
{
    if (slot != nullptr)
        slot->path.store(nullptr);
    slot = nullptr;
}
} // namespace velvane::io
