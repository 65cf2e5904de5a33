// Memory for one capture session's encoded chunks. Every chunk of a session has the same size, and
// its bytes live until the garbage collector runs the Buffer's finalizer, long after the capture
// worker made them: from a plain allocator each chunk would be fresh memory of the worker's own
// arena, faulted in page by page and grown with an mprotect every other chunk. A store hands out
// fixed-size slots from blocks that are mapped in at once, and takes them back from any thread for
// the next chunks. A block goes back to the allocator once all its slots are free, so that a chunk
// kept for long holds its own block and no other: while the owner runs, beyond about one full
// block of free slots that it keeps for the next chunks (chunks that come back as fast as they go
// cost no allocation), and once the owner is gone, with the last of its slots given back. A
// session's first block holds few slots and each next one twice as many, up to a full block, so
// that a short session or one kept chunk costs little more than the chunk.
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
  // block. Slots given back since the last call are sorted back into their blocks here, and blocks
  // emptied beyond the cache go back. Throws std::bad_alloc when a block cannot be had.
  ChunkBytes take();

  // Slots of a block of full size, for tests.
  size_t slots_per_block() const noexcept;

  // Bytes of the blocks that every store of the process holds now, owners gone or not, for tests.
  static size_t held_bytes() noexcept;

 private:
  detail::ChunkStoreState* state_ = nullptr;
};

}  // namespace kelvra
