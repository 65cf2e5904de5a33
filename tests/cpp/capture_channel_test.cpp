// The capture channel and the shared cells: what the input worker, the capture worker and the
// session rely on when ends come and go.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"

// The channel's receiver sleeps through syscall(SYS_futex, ...). This program brings its own
// syscall(), found ahead of the C library's, so that a test can act at the one moment nothing else
// reaches: the receiver has decided to sleep and let go of the mutex, and the kernel has not yet
// looked at the word. Armed per thread, for that thread's next futex wait only; everything else is
// passed on unchanged.
namespace {
thread_local std::function<void()> t_before_futex_wait;
}  // namespace

extern "C" long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long& arg : args) arg = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex && (args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && t_before_futex_wait) {
    std::exchange(t_before_futex_wait, nullptr)();
  }
  using Syscall = long (*)(long, ...);
  // No function-local static: its guard may itself wait on a futex through this function.
  static std::atomic<Syscall> next{nullptr};
  Syscall real = next.load(std::memory_order_relaxed);
  if (real == nullptr) {
    real = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
    next.store(real, std::memory_order_relaxed);
  }
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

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

// A receive has no time limit, so a lost wake-up would hang; this ends the test program instead.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit)
      : thread_([this, limit] {
          const auto until = std::chrono::steady_clock::now() + limit;
          while (!done_.load()) {
            if (std::chrono::steady_clock::now() > until) {
              std::fputs("a blocked receiver was never woken\n", stderr);
              std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~HangGuard() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Lock step: every message is sent only after the receiver has answered the previous one, so it is
// asleep (or on its way to sleep) at nearly every send. Each of those sends must wake it.
TEST(CaptureChannel, AReceiverAsleepIsWokenByEverySend) {
  HangGuard guard(std::chrono::seconds(120));
  auto [to_worker, worker_in] = make_channel<AudioChunk>();
  auto [to_main, main_in] = make_channel<AudioChunk>();
  constexpr int kRounds = 3000;
  std::thread echo([in = std::move(worker_in), out = std::move(to_main)]() mutable {
    while (auto chunk = in.receive()) (void)out.send(std::move(*chunk));
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(to_worker.send(chunk_of(static_cast<float>(i), 1)).has_value());
    auto back = main_in.receive();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->samples[0], static_cast<float>(i));
  }
  to_worker.reset();
  echo.join();
  // The echo thread's sender went with it.
  EXPECT_FALSE(main_in.receive());
}

// Every receiver blocked in receive wakes, empty-handed, when the last sender goes.
TEST(CaptureChannel, TheLastSenderGoingWakesEveryBlockedReceiver) {
  HangGuard guard(std::chrono::seconds(120));
  auto [sender, receiver] = make_channel<AudioChunk>();
  constexpr int kReceivers = 4;
  std::atomic<int> ended{0};
  std::atomic<int> got{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&, r = receiver]() mutable {
      while (r.receive()) got.fetch_add(1);
      ended.fetch_add(1);
    });
  receiver.reset();
  CaptureSender second = sender;
  sender.reset();  // not the last: nobody may wake empty-handed yet
  ASSERT_TRUE(second.send(chunk_of(1.0f, 1)).has_value());
  // Not a wait for a result: it only makes it likely that every receiver is asleep when the last
  // sender goes, which is the case this is about. The result holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  second.reset();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(ended.load(), kReceivers);
}

// A wake that comes after the receiver's last look under the mutex and before its sleep: a send, or
// the last sender going, made from inside that window. The receiver must not sleep through it.
TEST(CaptureChannel, AWakeBetweenTheReceiversUnlockAndItsSleepIsNotLost) {
  struct Case {
    const char* what;
    bool message;  // a send; else the last sender goes
  };
  for (const Case& c : {Case{"a send", true}, Case{"the last sender going", false}}) {
    SCOPED_TRACE(c.what);
    auto [sender, receiver] = make_channel<AudioChunk>();
    // Kept apart so that a receiver that did sleep through the wake can still be woken and joined.
    CaptureSender rescue = sender;
    std::atomic<bool> window_reached{false};
    std::promise<std::optional<AudioChunk>> result;
    std::future<std::optional<AudioChunk>> received = result.get_future();
    std::thread consumer([&, r = std::move(receiver)]() mutable {
      t_before_futex_wait = [&] {
        window_reached.store(true);
        if (c.message) {
          (void)sender.send(chunk_of(1.0f, 1));
        } else {
          sender.reset();
          rescue.reset();
        }
      };
      result.set_value(r.receive());
      t_before_futex_wait = nullptr;
    });
    // Bounded for a lost wake only; the receive itself returns at once.
    const bool woken = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!woken) {
      // A send made now finds it asleep and wakes it, so the thread can be joined.
      if (c.message) {
        (void)rescue.send(chunk_of(2.0f, 1));
      } else {
        std::fputs("a receiver slept through the last sender's going\n", stderr);
        std::abort();  // no sender is left to wake it
      }
    }
    consumer.join();
    EXPECT_TRUE(window_reached.load()) << "the receiver never went to sleep";
    ASSERT_TRUE(woken) << "the receiver slept through the wake";
    std::optional<AudioChunk> got = received.get();
    if (c.message) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->samples[0], 1.0f);
    } else {
      EXPECT_FALSE(got);
    }
  }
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
