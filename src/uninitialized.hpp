// Vectors whose elements are left uninitialised when the vector is sized: for buffers that are
// written whole right after they are made (encoded chunks, converted samples), where the zero fill
// of a plain std::vector would be a second pass over the memory for nothing.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace kelvra {

// Value-initialisation (what sizing a vector does) leaves the element as it is; every other
// construction is the usual one.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

}  // namespace kelvra
