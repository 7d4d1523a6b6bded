// Under AddressSanitizer its runtime keeps the count. Elsewhere glibc has no exact count to ask:
// mallinfo2 reports a block parked in a thread's cache after free as still in use, so the same work
// reads as a gain or a loss depending on how full that cache happened to be. This test program
// therefore replaces the allocation functions with thin wrappers over glibc's own that add up the
// usable size of every block handed out and given back.
#include "agent/reply/tests/heap_in_use.h"

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer runtime's count of live heap bytes (its header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }

#else

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Unsigned on purpose: a block taken before the count started and given back later makes it wrap,
// and differences stay exact modulo its width.
constinit std::atomic<size_t> g_live{0};

void* Taken(void* block) {
  if (block != nullptr) g_live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void Returned(void* block) {
  if (block != nullptr) g_live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
}

}  // namespace

size_t HeapInUse() { return g_live.load(std::memory_order_relaxed); }

extern "C" {

void* malloc(size_t size) { return Taken(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) { return Taken(__libc_calloc(count, size)); }

void free(void* block) {
  Returned(block);
  __libc_free(block);
}

void* realloc(void* block, size_t size) {
  const size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // glibc frees the block on a zero size and returns null; on a failure the old block stays.
  if (moved == nullptr && (size != 0 || block == nullptr)) return nullptr;
  g_live.fetch_sub(before, std::memory_order_relaxed);
  return Taken(moved);
}

void* memalign(size_t alignment, size_t size) { return Taken(__libc_memalign(alignment, size)); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

#endif
