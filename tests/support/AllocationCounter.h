#pragma once

#include <atomic>
#include <cstddef>

// Counts heap allocations made by the current thread while a ScopedAllocationCheck is
// alive. The global operator new of the test executable that links AllocationCounter.cpp
// does the counting.
namespace velvane::test
{
std::size_t allocationsOnThisThread();

class ScopedAllocationCheck
{
public:
    ScopedAllocationCheck();
    ~ScopedAllocationCheck();
    std::size_t count() const;

private:
    std::size_t start;
};
} // namespace velvane::test
