#include "chunk_store.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "pages.hpp"

namespace kelvra {

namespace detail {

// A slot's header; the chunk's bytes follow it. While the slot is free, `next` links it into one
// of the store's lists.
struct alignas(16) ChunkSlot {
  ChunkSlot* next;
  ChunkStoreState* store;
};
static_assert(sizeof(ChunkSlot) == 16);

// A block's header; its slots follow it.
struct alignas(16) ChunkBlock {
  ChunkBlock* next;
};
static_assert(sizeof(ChunkBlock) == 16);

struct ChunkStoreState {
  size_t chunk_bytes;
  size_t slot_bytes;
  size_t block_bytes;
  size_t slots_per_block;
  // One reference for the owner and one per slot handed out; the last one frees every block.
  std::atomic<size_t> references{1};
  // Slots given back, from any thread: pushed one at a time, taken all at once by the owner, so
  // that nothing is ever popped from under a pusher.
  std::atomic<ChunkSlot*> returned{nullptr};
  // Touched by the owner's thread only.
  ChunkSlot* spare = nullptr;
  ChunkBlock* blocks = nullptr;

  ~ChunkStoreState() {
    while (blocks) {
      ChunkBlock* next = blocks->next;
      ::operator delete(static_cast<void*>(blocks));
      blocks = next;
    }
  }

  void grow() {
    void* memory = ::operator new(block_bytes);
    populate_pages(memory, block_bytes);
    auto* block = static_cast<ChunkBlock*>(memory);
    block->next = blocks;
    blocks = block;
    auto* first = reinterpret_cast<std::byte*>(block + 1);
    for (size_t i = slots_per_block; i-- > 0;) {
      auto* slot = reinterpret_cast<ChunkSlot*>(first + i * slot_bytes);
      slot->next = spare;
      spare = slot;
    }
  }

  void give_back(ChunkSlot* slot) noexcept {
    ChunkSlot* head = returned.load(std::memory_order_relaxed);
    do {
      slot->next = head;
    } while (!returned.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
  }

  void unreference() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

}  // namespace detail

namespace {

// Small slots come many to a block, so that one call maps in the memory of many chunks; a slot of
// this size or more is a block of its own, so that a session of large chunks holds no more than
// it uses.
constexpr size_t kBlockBytes = 64 * 1024;

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// ---------------------------------------------------------------------------------------------

ChunkBytes::ChunkBytes(ChunkBytes&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

ChunkBytes& ChunkBytes::operator=(ChunkBytes&& other) noexcept {
  if (this != &other) {
    ChunkBytes old(std::move(*this));
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

ChunkBytes::~ChunkBytes() {
  if (!slot_) return;
  detail::ChunkStoreState* store = slot_->store;
  store->give_back(slot_);
  store->unreference();
}

uint8_t* ChunkBytes::data() const noexcept {
  return slot_ ? reinterpret_cast<uint8_t*>(slot_ + 1) : nullptr;
}

size_t ChunkBytes::size() const noexcept { return slot_ ? slot_->store->chunk_bytes : 0; }

void* ChunkBytes::release() noexcept { return std::exchange(slot_, nullptr); }

ChunkBytes ChunkBytes::adopt(void* released) noexcept { return ChunkBytes(static_cast<detail::ChunkSlot*>(released)); }

// ---------------------------------------------------------------------------------------------

ChunkStore::ChunkStore(size_t chunk_bytes) : state_(new detail::ChunkStoreState) {
  state_->chunk_bytes = chunk_bytes;
  state_->slot_bytes = sizeof(detail::ChunkSlot) + round_up(chunk_bytes, 16);
  state_->slots_per_block = std::max<size_t>(1, kBlockBytes / state_->slot_bytes);
  state_->block_bytes = sizeof(detail::ChunkBlock) + state_->slots_per_block * state_->slot_bytes;
}

ChunkStore::ChunkStore(ChunkStore&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

ChunkStore& ChunkStore::operator=(ChunkStore&& other) noexcept {
  if (this != &other) {
    ChunkStore old(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

ChunkStore::~ChunkStore() {
  if (state_) state_->unreference();
}

ChunkBytes ChunkStore::take() {
  detail::ChunkStoreState& s = *state_;
  if (!s.spare) s.spare = s.returned.exchange(nullptr, std::memory_order_acquire);
  if (!s.spare) s.grow();
  detail::ChunkSlot* slot = s.spare;
  s.spare = slot->next;
  slot->store = state_;
  s.references.fetch_add(1, std::memory_order_relaxed);
  return ChunkBytes(slot);
}

size_t ChunkStore::slots_per_block() const noexcept { return state_->slots_per_block; }

}  // namespace kelvra
