// The output queue: order, the 32-chunk bound with a blocking send, and sends that fail (also
// while waiting) once the receiving end is gone, the sender's keep-waiting flag is cleared or its
// check gives up; turns, which keep chunks in the order they were taken in whichever thread sends
// them, and sends refused without a turn of their queue; drain tickets, taken by queued markers
// only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "output_queue.hpp"

namespace {

using namespace std::chrono_literals;
using kelvra::kOutputQueueCapacity;
using kelvra::make_output_queue;
using kelvra::OutputChunk;

// Long enough that a correct program never reaches it; it only bounds a broken one.
constexpr auto kBound = 10s;
// How long a send that must stay blocked is watched. A wrong program may slip through unseen,
// but a right one never fails here.
constexpr auto kStillBlocked = 50ms;

std::atomic<bool> keep_waiting{true};

using Sent = std::expected<void, OutputChunk>;

// A send in a turn taken as it is made, behind every turn taken before it.
Sent send(const kelvra::OutputSender& sender, OutputChunk chunk, const std::atomic<bool>& flag) {
  return sender.send_in_turn(sender.take_turn(), std::move(chunk), flag);
}

void fill_to_capacity(const kelvra::OutputSender& sender) {
  for (size_t i = 0; i < kOutputQueueCapacity; ++i) {
    ASSERT_TRUE(send(sender, OutputChunk(1, static_cast<float>(i)), keep_waiting).has_value());
  }
}

TEST(OutputQueue, FirstInFirstOutAcrossSenderCopies) {
  auto ends = make_output_queue();
  auto copy = ends.sender;
  ASSERT_TRUE(send(ends.sender, {1.0f}, keep_waiting));
  ASSERT_TRUE(send(copy, {}, keep_waiting));  // a marker travels like any chunk
  ASSERT_TRUE(send(copy, {2.0f, 3.0f}, keep_waiting));
  EXPECT_EQ(ends.receiver.try_receive(), std::optional<OutputChunk>(OutputChunk{1.0f}));
  EXPECT_EQ(ends.receiver.try_receive(), std::optional<OutputChunk>(OutputChunk{}));
  EXPECT_EQ(ends.receiver.try_receive(), std::optional<OutputChunk>(OutputChunk({2.0f, 3.0f})));
  EXPECT_FALSE(ends.receiver.try_receive().has_value());
}

TEST(OutputQueue, SendBlocksAtCapacityUntilOneIsTaken) {
  auto ends = make_output_queue();
  fill_to_capacity(ends.sender);
  auto blocked = std::async(std::launch::async, [&] { return send(ends.sender, {99.0f}, keep_waiting).has_value(); });
  EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);

  auto first = ends.receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0], 0.0f);
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(blocked.get());

  // The blocked chunk went in behind the 31 that were waiting.
  for (size_t i = 1; i < kOutputQueueCapacity; ++i) ASSERT_EQ((*ends.receiver.try_receive())[0], float(i));
  EXPECT_EQ((*ends.receiver.try_receive())[0], 99.0f);
}

TEST(OutputQueue, SendFailsWithoutReceiverAndHandsTheChunkBack) {
  auto ends = make_output_queue();
  { auto gone = std::move(ends.receiver); }
  auto result = send(ends.sender, {4.0f, 5.0f}, keep_waiting);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OutputChunk({4.0f, 5.0f}));
}

TEST(OutputQueue, WaitingSendFailsWhenReceiverGoes) {
  auto ends = make_output_queue();
  fill_to_capacity(ends.sender);
  auto blocked = std::async(std::launch::async, [&] { return send(ends.sender, {99.0f}, keep_waiting).has_value(); });
  EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);
  { auto gone = std::move(ends.receiver); }
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

TEST(OutputQueue, WaitingSendGivesUpWhenItsFlagClears) {
  // A device that stops asking for periods never makes room; the session's flag ends the wait.
  auto ends = make_output_queue();
  fill_to_capacity(ends.sender);
  std::atomic<bool> playing{true};
  auto blocked = std::async(std::launch::async, [&] { return send(ends.sender, {99.0f}, playing).has_value(); });
  EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);
  // Whoever clears a waiter's flag wakes the queue: the wait sleeps, it does not poll the flag.
  playing.store(false);
  ends.sender.wake();
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // A queue with room takes the chunk whatever the flag says: the flag only limits the wait.
  ASSERT_TRUE(ends.receiver.try_receive().has_value());
  EXPECT_TRUE(send(ends.sender, {1.0f}, playing).has_value());
}

TEST(OutputQueue, ManySendersOneReceiverLoseNothing) {
  auto ends = make_output_queue();
  constexpr int kSenders = 4, kPerSender = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([sender = ends.sender, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(send(sender, {float(s), float(i)}, keep_waiting));
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (received < kSenders * kPerSender && std::chrono::steady_clock::now() < deadline) {
    if (auto chunk = ends.receiver.try_receive()) {
      int s = int((*chunk)[0]);
      EXPECT_EQ(int((*chunk)[1]), next[s]++);  // each sender's chunks stay in its order
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
}

TEST(OutputQueue, TurnsServeChunksInTheOrderTheyWereTaken) {
  auto ends = make_output_queue();
  constexpr int kTurns = 12;
  std::vector<kelvra::OutputTurn> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(ends.sender.take_turn());
  // Sent from threads started last turn first.
  std::vector<std::future<bool>> sends;
  for (int i = kTurns - 1; i >= 0; --i) {
    sends.push_back(std::async(std::launch::async, [&, i, turn = std::move(turns[i])]() mutable {
      return ends.sender.send_in_turn(std::move(turn), {float(i)}, keep_waiting).has_value();
    }));
  }
  for (auto& f : sends) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(ends.receiver.try_receive(), OutputChunk{float(i)});
}

TEST(OutputQueue, TurnsNeverServedHoldNothingBack) {
  auto ends = make_output_queue();
  { auto never_run = ends.sender.take_turn(); }  // a write whose work was dropped
  auto first = ends.sender.take_turn();
  auto second = ends.sender.take_turn();
  auto third = ends.sender.take_turn();
  auto waiting = std::async(std::launch::async, [&, t = std::move(third)]() mutable {
    return ends.sender.send_in_turn(std::move(t), {3.0f}, keep_waiting).has_value();
  });
  EXPECT_EQ(waiting.wait_for(kStillBlocked), std::future_status::timeout);
  { auto gone = std::move(first); }
  ASSERT_TRUE(ends.sender.send_in_turn(std::move(second), {2.0f}, keep_waiting));
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(ends.receiver.try_receive(), OutputChunk{2.0f});
  EXPECT_EQ(ends.receiver.try_receive(), OutputChunk{3.0f});
}

TEST(OutputQueue, ASendWithoutATurnOfItsQueueHandsTheChunkBackAndGivesThatTurnUp) {
  auto ends = make_output_queue();
  auto other = make_output_queue();
  std::atomic<bool> playing{true};
  auto foreign = other.sender.take_turn();
  // Waits behind the foreign turn, so only that turn's give-up can let it in.
  auto behind = std::async(std::launch::async, [&, t = other.sender.take_turn()]() mutable {
    return other.sender.send_in_turn(std::move(t), {2.0f}, playing).has_value();
  });
  EXPECT_EQ(behind.wait_for(kStillBlocked), std::future_status::timeout);

  EXPECT_EQ(ends.sender.send_in_turn(std::move(foreign), {1.0f}, playing), Sent(std::unexpect, OutputChunk{1.0f}));
  const bool let_in = behind.wait_for(kBound) == std::future_status::ready;
  if (!let_in) {  // fail, rather than hang in the future's destructor
    playing.store(false);
    other.sender.wake();
  }
  ASSERT_TRUE(let_in) << "the foreign turn still holds its queue's later turns back";
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(other.receiver.try_receive(), OutputChunk{2.0f});
  EXPECT_FALSE(other.receiver.try_receive().has_value());
  EXPECT_FALSE(ends.receiver.try_receive().has_value()) << "a chunk was queued without a turn of the queue";

  // No turn at all is refused the same way.
  EXPECT_EQ(ends.sender.send_in_turn(kelvra::OutputTurn{}, {3.0f}, playing), Sent(std::unexpect, OutputChunk{3.0f}));
  EXPECT_FALSE(ends.receiver.try_receive().has_value());
}

TEST(OutputQueue, WaitersForATurnEndWithTheFlagTheReceiverOrTheirCheck) {
  enum class End { Flag, Receiver, Check };
  for (const End end : {End::Flag, End::Receiver, End::Check}) {
    auto ends = make_output_queue();
    std::atomic<bool> playing{true};
    std::atomic<bool> leaving{false};
    const kelvra::WaitCheck check{[&] { return leaving.load(); }, 1ms};
    // Only the waiter that ends by its check has one: the others must be woken.
    const kelvra::WaitCheck* own_check = end == End::Check ? &check : nullptr;
    auto held = ends.sender.take_turn();  // never served while the waiter waits
    auto waiting = std::async(std::launch::async, [&, t = ends.sender.take_turn()]() mutable {
      return ends.sender.send_in_turn(std::move(t), {1.0f}, playing, own_check).has_value();
    });
    EXPECT_EQ(waiting.wait_for(kStillBlocked), std::future_status::timeout);
    switch (end) {
      case End::Flag:
        playing.store(false);
        ends.sender.wake();
        break;
      case End::Receiver: {
        kelvra::OutputReceiver gone = std::move(ends.receiver);
        break;
      }
      case End::Check:
        leaving.store(true);  // nobody wakes the queue: the wait asks every millisecond
        break;
    }
    const bool ended = waiting.wait_for(kBound) == std::future_status::ready;
    if (!ended) {  // fail, rather than hang in the future's destructor
      playing.store(false);
      ends.sender.wake();
    }
    ASSERT_TRUE(ended) << int(end);
    EXPECT_FALSE(waiting.get()) << int(end);
  }
}

TEST(OutputQueue, ADrainThatQueuesNoMarkerTakesNoTicket) {
  // A ticket without its marker would make every later drain wait for a count one too high.
  struct Case {
    const char* name;
    bool full;      // the queue has no room for the marker
    bool own_turn;  // the drain holds a turn of this queue, not of another one
  };
  const Case cases[] = {
      {"its check gives up while it waits for room", true, true},
      {"it holds no turn of this queue", false, false},
  };
  for (const auto& c : cases) {
    auto ends = make_output_queue(1);
    auto other = make_output_queue(1);
    std::atomic<bool> playing{true};
    std::atomic<uint64_t> requested{0}, counted{0};
    if (c.full) {
      ASSERT_TRUE(send(ends.sender, {1.0f}, playing)) << c.name;
    }
    const kelvra::WaitCheck give_up{[] { return true; }, 1ms};
    auto stop_waits = [&] {
      playing.store(false);
      ends.sender.wake();
    };
    auto given_up = std::async(std::launch::async, [&] {
      auto turn = c.own_turn ? ends.sender.take_turn() : other.sender.take_turn();
      ends.sender.drain_in_turn(std::move(turn), requested, counted, playing, &give_up);
    });
    if (given_up.wait_for(kBound) != std::future_status::ready) stop_waits();  // fail, rather than hang
    EXPECT_EQ(requested.load(), 0u) << c.name;
    if (c.full) {
      ASSERT_EQ(ends.receiver.try_receive(), OutputChunk{1.0f}) << c.name;
    }
    ASSERT_FALSE(ends.receiver.try_receive().has_value()) << c.name << ": a marker was queued";

    // The next drain's marker is the first one counted, and that count ends it.
    auto next = std::async(std::launch::async, [&] {
      ends.sender.drain_in_turn(ends.sender.take_turn(), requested, counted, playing);
    });
    // Whatever way the case leaves, the drain ends before the future's destructor waits for it.
    struct StopWaits {
      decltype(stop_waits)& stop;
      ~StopWaits() { stop(); }
    } stop_on_exit{stop_waits};
    std::optional<OutputChunk> marker;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!(marker = ends.receiver.try_receive()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(marker, OutputChunk{}) << c.name;
    counted.fetch_add(1);
    ends.receiver.wake();
    EXPECT_EQ(next.wait_for(kBound), std::future_status::ready)
        << c.name << ": the counted marker did not end its drain";
    EXPECT_EQ(requested.load(), 1u) << c.name;
  }
}

}  // namespace
