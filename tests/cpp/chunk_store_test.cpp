// The capture worker's store of chunk slots: sizes and alignment, reuse, growth past a block, slots
// given back from other threads while the owner takes more, and a store that outlives its owner.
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
}

}  // namespace
}  // namespace kelvra
