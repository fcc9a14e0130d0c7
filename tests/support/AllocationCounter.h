#pragma once

#include <cstddef>

// Counts heap allocations and releases, and the locks taken, by the current thread while
// a ScopedAllocationCheck is alive, so that tests can check that audio-thread code
// neither allocates, frees nor locks.
//
// AllocationCounter.cpp replaces the global operator new/delete of the test
// executable that links it, and, outside sanitizer builds on glibc, the C allocator
// too (malloc, calloc, realloc, free and the aligned forms), because Eigen and the
// framework's buffers call malloc directly, and the lock calls (pthread_mutex_lock and
// _trylock, pthread_rwlock_rdlock and _wrlock). Sanitizer runtimes own malloc and
// intercept the locks, so there only operator new/delete are counted; mallocIsCounted()
// and locksAreCounted() say which is the case. Under ThreadSanitizer, whose runtime
// defines operator new/delete itself, nothing is counted.
namespace velvane::test
{
// True when malloc and its relatives are counted as well as operator new/delete.
bool mallocIsCounted();
// True when locks() counts.
bool locksAreCounted();

class ScopedAllocationCheck
{
public:
    ScopedAllocationCheck();
    ~ScopedAllocationCheck();
    ScopedAllocationCheck(const ScopedAllocationCheck&) = delete;
    ScopedAllocationCheck& operator=(const ScopedAllocationCheck&) = delete;

    // Allocations (operator new, malloc, calloc, realloc, aligned forms) on this thread
    // since construction.
    std::size_t allocations() const;
    // Releases of non-null blocks (operator delete, free) on this thread since construction.
    std::size_t releases() const;
    // Only the operator new calls among allocations().
    std::size_t operatorNewAllocations() const;
    // Mutexes and read-write locks taken (or tried) on this thread since construction.
    std::size_t locks() const;
    // Same as allocations().
    std::size_t count() const { return allocations(); }

private:
    std::size_t startAllocations;
    std::size_t startReleases;
    std::size_t startNews;
    std::size_t startLocks;
};
} // namespace velvane::test
