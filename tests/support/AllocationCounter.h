#pragma once

#include <cstddef>

// Counts heap allocations and releases made by the current thread while a
// ScopedAllocationCheck is alive, so that tests can check that audio-thread code
// neither allocates nor frees.
//
// AllocationCounter.cpp replaces the global operator new/delete of the test
// executable that links it, and, outside sanitizer builds on glibc, the C allocator
// too (malloc, calloc, realloc, free and the aligned forms), because Eigen and the
// framework's buffers call malloc directly. Sanitizer runtimes own malloc, so there
// only operator new/delete are counted; mallocIsCounted() says which is the case. Under
// ThreadSanitizer, whose runtime defines operator new/delete itself, nothing is counted.
namespace velvane::test
{
// True when malloc and its relatives are counted as well as operator new/delete.
bool mallocIsCounted();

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
    // Same as allocations().
    std::size_t count() const { return allocations(); }

private:
    std::size_t startAllocations;
    std::size_t startReleases;
    std::size_t startNews;
};
} // namespace velvane::test
