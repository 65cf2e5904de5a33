// Memory for one capture session's encoded chunks. Every chunk of a session has the same size, and
// its bytes live until the garbage collector runs the Buffer's finalizer, long after the capture
// worker made them: from a plain allocator each chunk would be fresh memory of the worker's own
// arena, faulted in page by page and grown with an mprotect every other chunk. A store hands out
// fixed-size slots from blocks that are mapped in at once, and takes them back from any thread for
// the next chunks; the store ends when its owner and every slot it handed out are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvra {

namespace detail {
struct ChunkSlot;
struct ChunkStoreState;
}  // namespace detail

// The bytes of one chunk, in a slot of its store. Move-only; releasing it (from any thread) gives
// the slot back.
class ChunkBytes {
 public:
  ChunkBytes() noexcept = default;
  ChunkBytes(ChunkBytes&& other) noexcept;
  ChunkBytes& operator=(ChunkBytes&& other) noexcept;
  ~ChunkBytes();

  uint8_t* data() const noexcept;
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::span<const uint8_t> view() const noexcept { return {data(), size()}; }

  // The slot as one pointer, for C callbacks that carry a single `void*`; adopt() takes it back.
  // Between the two the pointer is the only owner.
  void* release() noexcept;
  static ChunkBytes adopt(void* released) noexcept;

 private:
  friend class ChunkStore;
  explicit ChunkBytes(detail::ChunkSlot* slot) noexcept : slot_(slot) {}
  detail::ChunkSlot* slot_ = nullptr;
};

// The owner's handle. Only one thread takes slots (the capture worker); any thread may give them
// back. Move-only.
class ChunkStore {
 public:
  // Slots of `chunk_bytes` bytes each, 16-byte aligned. Throws std::bad_alloc.
  explicit ChunkStore(size_t chunk_bytes);
  ChunkStore(ChunkStore&& other) noexcept;
  ChunkStore& operator=(ChunkStore&& other) noexcept;
  ~ChunkStore();

  // A slot whose bytes are not initialised: a returned one when there is one, else from a new
  // block. Throws std::bad_alloc when a block cannot be had.
  ChunkBytes take();

  // Slots per block, for tests.
  size_t slots_per_block() const noexcept;

 private:
  detail::ChunkStoreState* state_ = nullptr;
};

}  // namespace kelvra
