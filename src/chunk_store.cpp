#include "chunk_store.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "pages.hpp"

namespace kelvra {

namespace detail {

struct ChunkBlock;

// A slot's header; the chunk's bytes follow it. While the slot is free, `next` links it into its
// block's free list or into the list of slots given back.
struct alignas(16) ChunkSlot {
  ChunkSlot* next;
  ChunkBlock* block;
};
static_assert(sizeof(ChunkSlot) == 16);

// A block's header; its slots follow it.
struct alignas(16) ChunkBlock {
  ChunkStoreState* store;
  // Touched by the owner's thread only: its place in one of the owner's two lists, and its free
  // slots.
  ChunkBlock* prev = nullptr;
  ChunkBlock* next = nullptr;
  ChunkSlot* free = nullptr;
  size_t free_slots = 0;
  size_t slots;
  // Its slots still handed out once the owner is gone: set by the owner as it ends, then counted
  // down by whoever gives them back; the last one frees the block.
  std::atomic<size_t> handed_out{0};

  ChunkBlock(ChunkStoreState* store, size_t slots) : store(store), slots(slots) {}
};

// The owner's lists of blocks, linked both ways so that a block can leave from anywhere.
struct BlockList {
  ChunkBlock* head = nullptr;
  ChunkBlock* tail = nullptr;

  void push_front(ChunkBlock* block) noexcept {
    block->prev = nullptr;
    block->next = head;
    (head ? head->prev : tail) = block;
    head = block;
  }
  void push_back(ChunkBlock* block) noexcept {
    block->next = nullptr;
    block->prev = tail;
    (tail ? tail->next : head) = block;
    tail = block;
  }
  void remove(ChunkBlock* block) noexcept {
    (block->prev ? block->prev->next : head) = block->next;
    (block->next ? block->next->prev : tail) = block->prev;
  }
};

}  // namespace detail

namespace {

using detail::ChunkBlock;
using detail::ChunkSlot;
using detail::ChunkStoreState;

// Small slots come many to a block of full size, so that one call maps in the memory of many
// chunks; a slot of this size or more is a block of its own, so that a session of large chunks
// holds no more than it uses.
constexpr size_t kBlockBytes = 64 * 1024;
// A session's first block, for sessions that make few chunks and for a first chunk kept long.
constexpr size_t kFirstBlockSlots = 2;

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

std::atomic<size_t> held_block_bytes{0};

// What the list of given-back slots holds once the owner is gone: givers then free their slots
// themselves.
ChunkSlot owner_gone_marker{};
ChunkSlot* const kOwnerGone = &owner_gone_marker;

}  // namespace

namespace detail {

struct ChunkStoreState {
  size_t chunk_bytes;
  size_t slot_bytes;
  size_t full_block_slots;
  // Free slots the owner keeps for the chunks to come; a block emptied beyond them goes back.
  size_t cache_slots;
  // Slots given back, from any thread: pushed one at a time, taken all at once by the owner, so
  // that nothing is ever popped from under a pusher. Holds kOwnerGone once the owner has ended.
  std::atomic<ChunkSlot*> returned{nullptr};
  // Blocks that outlive the owner; whoever frees the last one frees the state.
  std::atomic<size_t> orphaned_blocks{0};

  // Touched by the owner's thread only. Blocks with a free slot: takes come from the front, where a
  // full block goes when its first slot comes back, and an emptied block that the owner keeps goes
  // to the back, so that blocks on their way to empty are the last to be filled again. Then the
  // full blocks, and the count of free slots in all.
  BlockList available;
  BlockList full;
  size_t free_slots = 0;
  size_t next_block_slots;

  size_t block_bytes(size_t slots) const noexcept { return sizeof(ChunkBlock) + slots * slot_bytes; }

  void grow() {
    const size_t slots = next_block_slots;
    const size_t bytes = block_bytes(slots);
    void* memory = ::operator new(bytes);
    populate_pages(memory, bytes);
    auto* block = ::new (memory) ChunkBlock(this, slots);
    auto* first = reinterpret_cast<std::byte*>(block + 1);
    for (size_t i = slots; i-- > 0;) {
      auto* slot = reinterpret_cast<ChunkSlot*>(first + i * slot_bytes);
      slot->block = block;
      slot->next = block->free;
      block->free = slot;
    }
    block->free_slots = slots;
    free_slots += slots;
    available.push_front(block);
    next_block_slots = std::min(full_block_slots, 2 * slots);
    held_block_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }

  void release(ChunkBlock* block) noexcept {
    const size_t bytes = block_bytes(block->slots);
    block->~ChunkBlock();
    ::operator delete(static_cast<void*>(block));
    held_block_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }

  ChunkSlot* pop() noexcept {
    ChunkBlock* block = available.head;
    ChunkSlot* slot = block->free;
    block->free = slot->next;
    --free_slots;
    if (--block->free_slots == 0) {
      available.remove(block);
      full.push_front(block);
    }
    return slot;
  }

  // A slot back in its block, on the owner's thread.
  void put_back(ChunkSlot* slot) noexcept {
    ChunkBlock* block = slot->block;
    const bool was_full = block->free_slots == 0;
    slot->next = block->free;
    block->free = slot;
    ++free_slots;
    if (++block->free_slots < block->slots) {
      if (was_full) {
        full.remove(block);
        available.push_front(block);
      }
      return;
    }
    (was_full ? full : available).remove(block);
    if (free_slots - block->slots >= cache_slots) {
      free_slots -= block->slots;
      release(block);
    } else {
      available.push_back(block);
    }
  }

  void put_back_all(ChunkSlot* slots) noexcept {
    while (slots) {
      ChunkSlot* next = slots->next;
      put_back(slots);
      slots = next;
    }
  }

  // The owner's end. Empty blocks go at once; each other block learns how many of its slots are
  // still out, and from then on the givers count them down. Returns whether the state is unused.
  bool end_owner() noexcept {
    put_back_all(returned.exchange(nullptr, std::memory_order_acquire));
    size_t orphans = 0;
    for (BlockList* list : {&available, &full}) {
      for (ChunkBlock* block = list->head; block;) {
        ChunkBlock* next = block->next;
        if (block->free_slots == block->slots) {
          release(block);
        } else {
          block->handed_out.store(block->slots - block->free_slots, std::memory_order_relaxed);
          ++orphans;
        }
        block = next;
      }
    }
    orphaned_blocks.store(orphans, std::memory_order_relaxed);
    // Until the marker is in, givers still push; what they pushed meanwhile is counted here.
    ChunkSlot* expected = nullptr;
    while (!returned.compare_exchange_strong(expected, kOwnerGone, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      for (ChunkSlot* slot = returned.exchange(nullptr, std::memory_order_acquire); slot;) {
        ChunkSlot* next = slot->next;
        ChunkBlock* block = slot->block;
        const size_t left = block->handed_out.load(std::memory_order_relaxed) - 1;
        block->handed_out.store(left, std::memory_order_relaxed);
        if (left == 0) {
          release(block);
          orphaned_blocks.store(--orphans, std::memory_order_relaxed);
        }
        slot = next;
      }
      expected = nullptr;
    }
    return orphans == 0;
  }
};

}  // namespace detail

namespace {

// From any thread. While the owner runs the slot joins the given-back list; after that it is
// counted off its block here.
void give_back(ChunkSlot* slot) noexcept {
  ChunkBlock* block = slot->block;
  ChunkStoreState* store = block->store;
  ChunkSlot* head = store->returned.load(std::memory_order_acquire);
  while (head != kOwnerGone) {
    slot->next = head;
    if (store->returned.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_acquire)) {
      return;
    }
  }
  if (block->handed_out.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  store->release(block);
  if (store->orphaned_blocks.fetch_sub(1, std::memory_order_acq_rel) == 1) delete store;
}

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
  if (slot_) give_back(slot_);
}

uint8_t* ChunkBytes::data() const noexcept {
  return slot_ ? reinterpret_cast<uint8_t*>(slot_ + 1) : nullptr;
}

size_t ChunkBytes::size() const noexcept { return slot_ ? slot_->block->store->chunk_bytes : 0; }

void* ChunkBytes::release() noexcept { return std::exchange(slot_, nullptr); }

ChunkBytes ChunkBytes::adopt(void* released) noexcept { return ChunkBytes(static_cast<detail::ChunkSlot*>(released)); }

// ---------------------------------------------------------------------------------------------

ChunkStore::ChunkStore(size_t chunk_bytes) : state_(new detail::ChunkStoreState) {
  state_->chunk_bytes = chunk_bytes;
  state_->slot_bytes = sizeof(detail::ChunkSlot) + round_up(chunk_bytes, 16);
  state_->full_block_slots = std::max<size_t>(1, kBlockBytes / state_->slot_bytes);
  state_->cache_slots = state_->full_block_slots;
  state_->next_block_slots = std::min(kFirstBlockSlots, state_->full_block_slots);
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
  if (state_ && state_->end_owner()) delete state_;
}

ChunkBytes ChunkStore::take() {
  detail::ChunkStoreState& s = *state_;
  if (s.returned.load(std::memory_order_relaxed)) {
    s.put_back_all(s.returned.exchange(nullptr, std::memory_order_acquire));
  }
  if (!s.available.head) s.grow();
  return ChunkBytes(s.pop());
}

size_t ChunkStore::slots_per_block() const noexcept { return state_->full_block_slots; }

size_t ChunkStore::held_bytes() noexcept { return held_block_bytes.load(std::memory_order_relaxed); }

}  // namespace kelvra
