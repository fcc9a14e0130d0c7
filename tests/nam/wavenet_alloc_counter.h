#pragma once
// Number of global operator new calls made so far by the test executable
// (defined in wavenet_alloc_counter.cpp, which replaces operator new/delete).
#include <cstdint>

namespace nam_test
{
std::uint64_t allocation_count();
}
