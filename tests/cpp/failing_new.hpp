// Allocation failure on demand, for test programs that check what running out of memory does.
// Include it in exactly one file of the program, after defining
//   bool should_fail_allocation() noexcept;
// (in the global namespace), which decides for each allocation whether it fails with bad_alloc.
// Every form of new and delete is replaced and forwards to malloc and free, so the sanitizers still
// see matching pairs and no block crosses between our allocator and theirs.
#pragma once

#include <cstdlib>
#include <new>

bool should_fail_allocation() noexcept;

void* operator new(std::size_t size) {
  if (should_fail_allocation()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
