// The capture worker's store of chunk slots: sizes and alignment, reuse, growth past a block, slots
// given back from other threads while the owner takes more, a store that outlives its owner, and
// the memory it holds: what a kept chunk costs, during a session and after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_store.hpp"

namespace {
// Counts every allocation of the program while a test asks for it; none fails.
std::atomic<bool> counting_allocations{false};
std::atomic<size_t> allocations{0};
}  // namespace

bool should_fail_allocation() noexcept {
  if (counting_allocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return false;
}
#include "failing_new.hpp"

namespace kelvra {
namespace {

void fill(ChunkBytes& bytes, uint8_t value) { std::memset(bytes.data(), value, bytes.size()); }

bool holds(const ChunkBytes& bytes, uint8_t value) {
  return std::all_of(bytes.view().begin(), bytes.view().end(), [&](uint8_t b) { return b == value; });
}

TEST(ChunkStore, SlotsHaveTheChunkSizeAreAlignedAndDoNotOverlap) {
  for (size_t chunk_bytes : {size_t{1}, size_t{320}, size_t{3200}, size_t{38400}, size_t{70000}}) {
    SCOPED_TRACE(chunk_bytes);
    ChunkStore store(chunk_bytes);
    // Past the first block, so that slots of two blocks are compared too.
    std::vector<ChunkBytes> taken;
    for (size_t i = 0; i < store.slots_per_block() + 2; ++i) {
      taken.push_back(store.take());
      ASSERT_EQ(taken.back().size(), chunk_bytes);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(taken.back().data()) % 16, 0u);
      fill(taken.back(), static_cast<uint8_t>(i));
    }
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_TRUE(holds(taken[i], static_cast<uint8_t>(i))) << "slot " << i;
  }
}

TEST(ChunkStore, SmallChunksShareABlockAndALargeOneIsABlockOfItsOwn) {
  EXPECT_GE(ChunkStore(320).slots_per_block(), 100u);
  EXPECT_EQ(ChunkStore(38400).slots_per_block(), 1u);
  EXPECT_EQ(ChunkStore(6 * 1024 * 1024).slots_per_block(), 1u);
}

TEST(ChunkStore, AGivenBackSlotIsTakenAgainBeforeTheStoreGrows) {
  ChunkStore store(3200);
  std::set<uint8_t*> seen;
  for (int round = 0; round < 3 * static_cast<int>(store.slots_per_block()); ++round) {
    ChunkBytes bytes = store.take();
    seen.insert(bytes.data());
  }
  // Every slot came from the first block: the store did not grow while slots came back.
  EXPECT_LE(seen.size(), store.slots_per_block());
  auto [low, high] = std::minmax_element(seen.begin(), seen.end());
  EXPECT_LT(static_cast<size_t>(*high - *low), store.slots_per_block() * 3216);
}

TEST(ChunkStore, EmptyChunksHaveNoBytes) {
  ChunkStore store(0);
  ChunkBytes bytes = store.take();
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(ChunkBytes().empty());
  EXPECT_EQ(ChunkBytes().data(), nullptr);
}

TEST(ChunkStore, ReleasedSlotIsOwnedByItsPointerUntilAdopted) {
  ChunkStore store(64);
  ChunkBytes bytes = store.take();
  fill(bytes, 7);
  uint8_t* data = bytes.data();
  void* raw = bytes.release();
  EXPECT_TRUE(bytes.empty());
  ChunkBytes back = ChunkBytes::adopt(raw);
  EXPECT_EQ(back.data(), data);
  EXPECT_TRUE(holds(back, 7));
  // Moving keeps the one owner.
  ChunkBytes moved = std::move(back);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(moved.data(), data);
  moved = store.take();
  EXPECT_EQ(moved.size(), 64u);
}

TEST(ChunkStore, SlotsOutliveTheirStoreAndFreeItWhenTheLastGoes) {
  std::vector<ChunkBytes> kept;
  {
    ChunkStore store(1000);
    for (int i = 0; i < 40; ++i) {
      kept.push_back(store.take());
      fill(kept.back(), static_cast<uint8_t>(i));
    }
  }
  // The sanitizers see a use after free here if the owner's end freed the blocks, and a leak at
  // exit if the last slot's release did not.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(holds(kept[i], static_cast<uint8_t>(i)));
  kept.clear();
}

TEST(ChunkStore, SlotsGivenBackFromOtherThreadsWhileTheOwnerTakesAreReusedWhole) {
  // The owner takes and fills slots and hands them to givers, which check and release them on
  // their own threads, as finalizers on the JavaScript thread do.
  constexpr int kGivers = 3;
  constexpr int kChunks = 20000;
  const size_t held_before = ChunkStore::held_bytes();
  ChunkStore store(256);
  std::vector<std::vector<ChunkBytes>> inbox(kGivers);
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  std::vector<std::mutex> locks(kGivers);
  std::vector<std::thread> givers;
  for (int g = 0; g < kGivers; ++g) {
    givers.emplace_back([&, g] {
      while (true) {
        std::vector<ChunkBytes> batch;
        {
          std::lock_guard lock(locks[g]);
          batch.swap(inbox[g]);
        }
        for (auto& bytes : batch) {
          if (!holds(bytes, bytes.data()[0])) bad.fetch_add(1);
        }
        batch.clear();
        if (done.load()) break;
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kChunks; ++i) {
    ChunkBytes bytes = store.take();
    fill(bytes, static_cast<uint8_t>(i));
    const int g = i % kGivers;
    std::lock_guard lock(locks[g]);
    inbox[g].push_back(std::move(bytes));
  }
  // The owner ends first, so the store's last reference, and with it the freeing of its blocks,
  // most likely goes with a giver's release on another thread.
  { ChunkStore gone = std::move(store); }
  done.store(true);
  for (auto& t : givers) t.join();
  // What a giver had not picked up yet goes back from this thread.
  for (auto& box : inbox) box.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ChunkStore::held_bytes(), held_before) << "every block went back with its last slot";
}

// ---------------------------------------------------------------------------------------------
// Memory held. A store's blocks are at most a full block (about 64 KiB) or one slot, whichever is
// larger; the bounds below say "about one block" or "a few chunks" with room for headers.

constexpr size_t kFullBlock = 64 * 1024;

size_t one_block_at_most(size_t chunk_bytes) { return std::max(kFullBlock, chunk_bytes) + chunk_bytes + 256; }

TEST(ChunkStoreMemory, AChunkKeptPastItsSessionHoldsOnlyItsOwnBlock) {
  // Small chunks many to a block, and large ones a block each; the rest given back before the
  // owner ends (the store sorts them at its end) or after it (the finalizers of a stopped session).
  struct Case {
    size_t chunk_bytes;
    size_t chunks;
  };
  for (Case c : {Case{3200, 2000}, Case{256 * 1024, 106}}) {
    for (bool rest_after_owner : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.chunk_bytes << " bytes, rest given back "
                                      << (rest_after_owner ? "after" : "before") << " the owner ends");
      const size_t before = ChunkStore::held_bytes();
      ChunkBytes kept;
      std::vector<ChunkBytes> rest;
      {
        ChunkStore store(c.chunk_bytes);
        for (size_t i = 0; i < c.chunks; ++i) {
          rest.push_back(store.take());
          fill(rest.back(), static_cast<uint8_t>(i));
        }
        kept = std::move(rest[c.chunks / 2]);
        if (!rest_after_owner) rest.clear();
      }
      rest.clear();
      EXPECT_LE(ChunkStore::held_bytes() - before, one_block_at_most(c.chunk_bytes));
      EXPECT_TRUE(holds(kept, static_cast<uint8_t>(c.chunks / 2)));
      kept = ChunkBytes();
      EXPECT_EQ(ChunkStore::held_bytes(), before);
    }
  }
}

TEST(ChunkStoreMemory, EachSessionKeepingItsFirstChunkCostsAFewChunks) {
  // A program that restarts capture and keeps each session's first chunk.
  constexpr int kSessions = 40;
  for (size_t chunk_bytes : {size_t{320}, size_t{3200}}) {
    SCOPED_TRACE(chunk_bytes);
    const size_t before = ChunkStore::held_bytes();
    std::vector<ChunkBytes> firsts;
    for (int session = 0; session < kSessions; ++session) {
      ChunkStore store(chunk_bytes);
      firsts.push_back(store.take());
      fill(firsts.back(), static_cast<uint8_t>(session));
      std::vector<ChunkBytes> later;
      for (int i = 0; i < 100; ++i) later.push_back(store.take());
    }
    EXPECT_LE((ChunkStore::held_bytes() - before) / kSessions, 4 * chunk_bytes + 256);
    for (int session = 0; session < kSessions; ++session) {
      EXPECT_TRUE(holds(firsts[session], static_cast<uint8_t>(session)));
    }
    firsts.clear();
    EXPECT_EQ(ChunkStore::held_bytes(), before);
  }
}

TEST(ChunkStoreMemory, BlocksEmptiedWhileTheOwnerRunsGoBackBeyondACacheOfAboutOneBlock) {
  for (size_t chunk_bytes : {size_t{3200}, size_t{256 * 1024}}) {
    SCOPED_TRACE(chunk_bytes);
    const size_t before = ChunkStore::held_bytes();
    ChunkStore store(chunk_bytes);
    std::vector<ChunkBytes> burst;
    for (size_t i = 0; i < 10 * store.slots_per_block(); ++i) burst.push_back(store.take());
    burst.clear();
    // The owner sorts what came back at its next take.
    ChunkBytes next = store.take();
    EXPECT_LE(ChunkStore::held_bytes() - before, 2 * one_block_at_most(chunk_bytes));
  }
}

TEST(ChunkStoreMemory, ChunksGivenBackAsFastAsTheyAreTakenCostNoAllocation) {
  // Chunks in flight at once: one, a handful, a full block's worth; taken and given back one at a
  // time (`ring`) or all together (the collector finalizing a batch).
  struct Case {
    size_t chunk_bytes;
    size_t in_flight;
    bool batch;
  };
  for (Case c : {Case{3200, 1, false}, Case{3200, 7, false}, Case{3200, 20, false}, Case{3200, 20, true},
                 Case{320, 150, true}, Case{256 * 1024, 1, false}, Case{256 * 1024, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.chunk_bytes << " bytes, " << c.in_flight
                                    << (c.batch ? " in batches" : " in a ring"));
    ChunkStore store(c.chunk_bytes);
    ASSERT_LE(c.in_flight, store.slots_per_block());
    std::vector<ChunkBytes> flight(c.in_flight);
    std::vector<ChunkBytes> batch;
    batch.reserve(c.in_flight);
    auto round = [&](size_t i) {
      if (!c.batch) {
        flight[i % c.in_flight] = store.take();
      } else {
        for (size_t k = 0; k < c.in_flight; ++k) batch.push_back(store.take());
        batch.clear();
      }
    };
    const size_t before = ChunkStore::held_bytes();
    for (size_t i = 0; i < 4 * c.in_flight; ++i) round(i);
    const size_t settled = ChunkStore::held_bytes();
    // Blocks grow with the chunks in flight, not a full block at once.
    EXPECT_LE(settled - before, 4 * c.in_flight * (c.chunk_bytes + 16) + 256);
    allocations.store(0);
    counting_allocations.store(true);
    for (size_t i = 0; i < 2000; ++i) round(i);
    counting_allocations.store(false);
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(ChunkStore::held_bytes(), settled);
  }
}

TEST(ChunkStoreMemory, AnOwnerEndingWhileOtherThreadsGiveBackFreesEveryBlockOnce) {
  // The owner's end races the givers' releases, so that some come back while it hands its blocks
  // over to them.
  const size_t before = ChunkStore::held_bytes();
  for (int session = 0; session < 200; ++session) {
    ChunkStore store(100);
    std::vector<ChunkBytes> halves[2];
    for (int i = 0; i < 64; ++i) halves[i % 2].push_back(store.take());
    std::atomic<int> ready{0};
    std::vector<std::thread> givers;
    for (auto& half : halves) {
      givers.emplace_back([&ready, &half] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        half.clear();
      });
    }
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
    { ChunkStore gone = std::move(store); }
    for (auto& t : givers) t.join();
  }
  EXPECT_EQ(ChunkStore::held_bytes(), before);
}

}  // namespace
}  // namespace kelvra
