// Replaces the global allocation functions of the test executable with ones
// that count, so that tests can check that processing allocates nothing.
//
// Eigen allocates its matrices with malloc, not operator new, so outside the
// sanitizer build (whose runtime owns malloc) malloc and its relatives are
// counted as well, forwarding to the C library's own implementation.
#include "wavenet_alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature and GCC through the macro tested
// below; either one switches the malloc replacements off.
#define NAM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NAM_TEST_ASAN 1
#endif

namespace
{
// Constant-initialised, so allocations made before main, by other static initialisers, are counted
// as well. Relaxed order is enough because the counter guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}

#if !defined(NAM_TEST_ASAN) && defined(__GLIBC__)
extern "C" {
// The C library's own entry points; forwarding to these, and not to malloc, keeps the replacements
// from calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t s)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
void* realloc(void* p, std::size_t n)
{
  // Counted on each call, even one that leaves the block where it is.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Failure is reported by the return value, and *out is left as it was.
  void* p = __libc_memalign(a, n);
  if (!p)
    return 12; // ENOMEM
  *out = p;
  return 0;
}
void free(void* p)
{
  __libc_free(p);
}
}
// Tells the operator new replacements that malloc already counts, so that one allocation is not
// counted twice.
#define NAM_TEST_MALLOC_COUNTED 1
#endif

namespace
{
void* counted_alloc(std::size_t size)
{
#ifndef NAM_TEST_MALLOC_COUNTED
  g_allocations.fetch_add(1, std::memory_order_relaxed);
#endif
  // operator new must return a non-null pointer even for zero bytes, which malloc does not
  // promise, so at least one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align)
{
#ifndef NAM_TEST_MALLOC_COUNTED
  g_allocations.fetch_add(1, std::memory_order_relaxed);
#endif
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at alignment 64 become (100 + 63) /
  // 64 * 64 = 128.
  const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded))
    return p;
  throw std::bad_alloc();
}
} // namespace

std::uint64_t nam_test::allocation_count()
{
  return g_allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  // The nothrow form reports failure as null, and an exception leaving a noexcept function would
  // end the program.
  try { return counted_alloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
  try { return counted_alloc(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
// Each operator new above takes its memory from malloc or aligned_alloc, so free can release both
// kinds.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
