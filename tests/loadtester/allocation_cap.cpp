// The program's own operator new and delete, for AllocationCap. Every form
// that pairs with plain malloc and free is replaced together, so that the
// sanitizer's check of matching allocation and release still holds; the
// aligned forms stay the library's, which pair with each other.
#include "tests/loadtester/allocation_cap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> cap{0};  // 0: no cap
std::atomic<std::int64_t> refused{0};
std::atomic<std::size_t> largest{0};

void* Allocate(std::size_t n) {
  const std::size_t limit = cap.load(std::memory_order_relaxed);
  if (limit != 0) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (n > limit) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* AllocateOrThrow(std::size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace testsupport {

AllocationCap::AllocationCap(std::size_t bytes) {
  refused = 0;
  largest = 0;
  cap = bytes;
}

AllocationCap::~AllocationCap() { cap = 0; }

std::int64_t AllocationCap::Refused() { return refused.load(); }
std::size_t AllocationCap::Largest() { return largest.load(); }

}  // namespace testsupport

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
