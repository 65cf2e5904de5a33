// The capture channel and the shared cells: what the input worker, the capture worker and the
// session rely on when ends come and go.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>
#include <vector>

#include "channel.hpp"

namespace kelvra {
namespace {

AudioChunk chunk_of(float value, size_t n = 4) { return AudioChunk{std::vector<float>(n, value), 16000, 1}; }

TEST(CaptureChannel, SendSucceedsWhileAnyReceiverRemains) {
  auto [sender, worker_end] = make_channel<AudioChunk>();
  CaptureReceiver session_end = worker_end;
  EXPECT_TRUE(sender.send(chunk_of(1.0f)).has_value());
  // The worker's end goes (the worker ended); the session's end still keeps sends from failing.
  worker_end.reset();
  EXPECT_TRUE(sender.send(chunk_of(2.0f)).has_value());
  auto first = session_end.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples[0], 1.0f);
}

TEST(CaptureChannel, SendWithoutReceiverHandsTheChunkBack) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  receiver.reset();
  auto sent = sender.send(chunk_of(0.5f, 7));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().samples, std::vector<float>(7, 0.5f));
}

TEST(CaptureChannel, ReceiverDrainsQueuedChunksThenSeesTheSenderGone) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.send(chunk_of(static_cast<float>(i))).has_value());
  sender.reset();
  for (int i = 0; i < 5; ++i) {
    auto got = receiver.receive();
    ASSERT_TRUE(got) << "chunk " << i;
    EXPECT_EQ(got->samples[0], static_cast<float>(i));
  }
  EXPECT_FALSE(receiver.receive());
  EXPECT_FALSE(receiver.receive());
}

TEST(CaptureChannel, ACopiedSenderKeepsTheChannelOpen) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  CaptureSender second = sender;
  sender.reset();
  ASSERT_TRUE(second.send(chunk_of(3.0f)).has_value());
  EXPECT_TRUE(receiver.receive());
  second.reset();
  EXPECT_FALSE(receiver.receive());
}

// Threaded: the receiver blocks in receive, one producer feeds it and then goes. Run under TSan.
TEST(CaptureChannel, BlockedReceiverGetsEveryChunkInOrderAndWakesWhenTheSenderGoes) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  constexpr int kCount = 2000;
  std::vector<float> seen;
  std::thread consumer([&, r = std::move(receiver)]() mutable {
    while (auto chunk = r.receive()) seen.push_back(chunk->samples[0]);
  });
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < kCount; ++i) (void)s.send(chunk_of(static_cast<float>(i), 1));
    // s goes here: the consumer's receive must end.
  });
  producer.join();
  consumer.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], static_cast<float>(i));
}

TEST(CaptureCells, NewCellsHoldTheirStartValues) {
  ProbabilityCell cell = new_probability_cell();
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_EQ(load_probability(cell), 0.0f);
  EXPECT_FALSE(std::signbit(load_probability(cell)));
  store_probability(cell, 0.8125f);
  EXPECT_EQ(load_probability(cell), 0.8125f);
  EXPECT_FALSE(new_shared_flag(false)->load());
  EXPECT_TRUE(new_shared_flag(true)->load());
}

}  // namespace
}  // namespace kelvra
