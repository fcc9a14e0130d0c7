#include "AllocationCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

// Sanitizer runtimes provide their own malloc; replacing it there would bypass them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELVANE_TEST_SANITIZED 1
#endif
#endif

// ThreadSanitizer's runtime defines operator new and delete itself (strongly), so under
// it nothing is replaced and nothing is counted: that build looks for races only.
#if defined(__SANITIZE_THREAD__)
#define VELVANE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELVANE_TEST_TSAN 1
#endif
#endif

#if ! defined(VELVANE_TEST_SANITIZED) && defined(__GLIBC__)
#define VELVANE_TEST_COUNT_MALLOC 1
#else
#define VELVANE_TEST_COUNT_MALLOC 0
#endif

namespace
{
// Plain thread-locals with constant initialisers: reading them allocates nothing, so they
// are safe to use from inside malloc.
thread_local int checking = 0;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t releaseCount = 0;
thread_local std::size_t newCount = 0;

inline void noteAllocation() noexcept
{
    if (checking > 0)
        ++allocationCount;
}

inline void noteRelease(void* p) noexcept
{
    if (p != nullptr && checking > 0)
        ++releaseCount;
}
} // namespace

#if VELVANE_TEST_COUNT_MALLOC
#include <link.h>
#include <sys/auxv.h>

namespace
{
// The dynamic loader allocates a thread's block of a dlopen'ed library's thread-local
// storage through malloc the first time that thread touches it. That happens once per
// thread in any host and is outside the code under test, so calls made from the loader
// itself are not counted. Its address range is found once, before main.
std::uintptr_t loaderStart = 0, loaderEnd = 0;

int findLoader(dl_phdr_info* info, std::size_t, void*)
{
    // The loader is the module holding the address of its own entry point, which the
    // kernel passed as AT_BASE.
    const auto base = static_cast<std::uintptr_t>(getauxval(AT_BASE));
    if (base == 0 || info->dlpi_addr != base)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        loaderStart = info->dlpi_addr + ph.p_vaddr;
        loaderEnd = loaderStart + ph.p_memsz;
        return 1;
    }
    return 0;
}

[[maybe_unused]] const int loaderFound = dl_iterate_phdr(findLoader, nullptr);

inline bool fromLoader(const void* caller) noexcept
{
    const auto a = reinterpret_cast<std::uintptr_t>(caller);
    return a >= loaderStart && a < loaderEnd;
}
} // namespace

// The C allocator is replaced by counting forwarders to glibc's own implementation.
extern "C"
{
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);
    void __libc_free(void*);

    void* malloc(std::size_t n) noexcept
    {
        if (! fromLoader(__builtin_return_address(0)))
            noteAllocation();
        return __libc_malloc(n);
    }
    void* calloc(std::size_t n, std::size_t s) noexcept
    {
        if (! fromLoader(__builtin_return_address(0)))
            noteAllocation();
        return __libc_calloc(n, s);
    }
    void* realloc(void* p, std::size_t n) noexcept
    {
        if (! fromLoader(__builtin_return_address(0)))
            noteAllocation();
        return __libc_realloc(p, n);
    }
    void* memalign(std::size_t a, std::size_t n) noexcept { noteAllocation(); return __libc_memalign(a, n); }
    void* aligned_alloc(std::size_t a, std::size_t n) noexcept { noteAllocation(); return __libc_memalign(a, n); }
    int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept
    {
        noteAllocation();
        void* p = __libc_memalign(a, n);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p) noexcept
    {
        if (! fromLoader(__builtin_return_address(0)))
            noteRelease(p);
        __libc_free(p);
    }
}
#endif

namespace
{
// operator new/delete count once here and then use the allocator underneath without
// counting again. (Under ThreadSanitizer the operators are not replaced, and the
// functions below go unused.)
void* rawMalloc(std::size_t n)
{
#if VELVANE_TEST_COUNT_MALLOC
    return __libc_malloc(n);
#else
    return std::malloc(n);
#endif
}

void* rawAligned(std::size_t a, std::size_t n)
{
#if VELVANE_TEST_COUNT_MALLOC
    return __libc_memalign(a, n);
#else
    return std::aligned_alloc(a, (n + a - 1) / a * a);
#endif
}

void rawFree(void* p)
{
#if VELVANE_TEST_COUNT_MALLOC
    __libc_free(p);
#else
    std::free(p);
#endif
}

[[maybe_unused]] void* allocate(std::size_t size)
{
    noteAllocation();
    if (checking > 0)
        ++newCount;
    if (void* p = rawMalloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

[[maybe_unused]] void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    if (checking > 0)
        ++newCount;
    if (void* p = rawAligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

[[maybe_unused]] void release(void* p) noexcept
{
    noteRelease(p);
    rawFree(p);
}
} // namespace

#if ! defined(VELVANE_TEST_TSAN)
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned(size, a); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned(size, a); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif

namespace velvane::test
{
bool mallocIsCounted() { return VELVANE_TEST_COUNT_MALLOC != 0; }

ScopedAllocationCheck::ScopedAllocationCheck()
    : startAllocations(allocationCount), startReleases(releaseCount), startNews(newCount)
{
    ++checking;
}

ScopedAllocationCheck::~ScopedAllocationCheck() { --checking; }

std::size_t ScopedAllocationCheck::allocations() const { return allocationCount - startAllocations; }
std::size_t ScopedAllocationCheck::releases() const { return releaseCount - startReleases; }
std::size_t ScopedAllocationCheck::operatorNewAllocations() const { return newCount - startNews; }
} // namespace velvane::test
