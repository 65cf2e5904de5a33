// The device side of playback: how the fill callback cuts queued chunks into periods, where drain
// markers are counted, what a clear playing flag does, and the writer operations (queue_samples,
// wait_for_drain, their turns and their checks) against a simulated device that calls the fill
// callback from its own thread or from the test's.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "speaker.hpp"
#include "thread_sleep.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;
using kelvra::test::this_thread_id;
using kelvra::test::wait_until_asleep;

constexpr size_t kPeriod = 8;  // n samples per period
constexpr auto kBound = 10s;

// Samples start, start+1, ...: every sample says where it came from.
OutputChunk ramp(size_t count, float start) {
  OutputChunk v(count);
  std::iota(v.begin(), v.end(), start);
  return v;
}

struct Device {
  OutputChannel channel = new_output_channel();
  OutputWriter& writer = channel.writer;

  void queue(OutputChunk samples) { send(std::move(samples)); }
  void marker() { send({}); }
  void send(OutputChunk chunk) {
    ASSERT_TRUE(writer.sender.send_in_turn(writer.sender.take_turn(), std::move(chunk), *writer.playing));
  }
  // One period, as the output worker hands it over: filled with something other than silence so
  // that a sample the callback forgets to write shows.
  OutputChunk period() {
    OutputChunk buffer(kPeriod, -777.0f);
    fill_output_period(channel.fill, buffer);
    return buffer;
  }
  uint64_t done() const { return channel.fill.drain_done->load(); }
};

OutputChunk concat(OutputChunk a, const OutputChunk& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OutputFill, EmptyQueuePlaysSilence) {
  Device d;
  EXPECT_EQ(d.period(), OutputChunk(kPeriod, 0.0f));
}

TEST(OutputFill, ChunkOfExactlyOnePeriod) {
  Device d;
  d.queue(ramp(kPeriod, 100));
  d.queue(ramp(3, 200));
  EXPECT_EQ(d.period(), ramp(kPeriod, 100));
  // The next period begins with the next chunk, then silence.
  EXPECT_EQ(d.period(), concat(ramp(3, 200), OutputChunk(kPeriod - 3, 0.0f)));
}

TEST(OutputFill, ChunkSpanningThreePeriods) {
  Device d;
  d.queue(ramp(kPeriod * 5 / 2, 0));  // 2.5 n
  d.queue(ramp(2, 500));
  EXPECT_EQ(d.period(), ramp(kPeriod, 0));
  EXPECT_EQ(d.period(), ramp(kPeriod, kPeriod));
  // Third period: the last half period of the chunk, then the next chunk, then silence.
  auto expected = concat(ramp(kPeriod / 2, 2 * kPeriod), ramp(2, 500));
  expected.resize(kPeriod, 0.0f);
  EXPECT_EQ(d.period(), expected);
  EXPECT_EQ(d.channel.fill.leftover_size(), 0u);
}

TEST(OutputFill, LongChunkPlaysWholeThroughTheLeftoverAndItsStorageIsReused) {
  Device d;
  const size_t length = kPeriod * 10 + kPeriod / 2;
  OutputChunk first = ramp(length, 1);
  const float* chunk_storage = first.data();
  d.queue(std::move(first));
  OutputChunk played = d.period();
  // The tail is played from the chunk's own storage: nothing kept so far could hold it, and a copy
  // would need a second buffer as long as the chunk.
  const float* storage = d.channel.fill.leftover.data();
  EXPECT_EQ(storage, chunk_storage);
  EXPECT_EQ(d.channel.fill.leftover_size(), length - kPeriod);
  for (int i = 0; i < 10; ++i) played = concat(played, d.period());
  ASSERT_EQ(played.size(), kPeriod * 11);
  auto expected = ramp(length, 1);
  expected.resize(kPeriod * 11, 0.0f);
  EXPECT_EQ(played, expected);
  // A second long chunk reuses the storage of the first one's tail.
  d.queue(ramp(length, 1));
  d.period();
  EXPECT_EQ(d.channel.fill.leftover.data(), storage);
}

TEST(OutputFill, SeveralChunksInOnePeriod) {
  Device d;
  d.queue(ramp(3, 0));
  d.queue(ramp(3, 10));
  d.queue(ramp(4, 20));  // 2 fit, 2 go to the leftover
  EXPECT_EQ(d.period(), concat(concat(ramp(3, 0), ramp(3, 10)), ramp(2, 20)));
  auto expected = ramp(2, 22);
  expected.resize(kPeriod, 0.0f);
  EXPECT_EQ(d.period(), expected);
}

TEST(OutputFill, MarkerBehindASpanningChunkCountsInTheSecondPeriod) {
  Device d;
  d.queue(ramp(kPeriod + 2, 0));
  d.marker();
  d.period();
  EXPECT_EQ(d.done(), 0u) << "the marker must wait until the chunk's tail has been played";
  auto second = d.period();
  EXPECT_EQ(second[0], float(kPeriod));
  EXPECT_EQ(second[1], float(kPeriod + 1));
  EXPECT_EQ(d.done(), 1u);
}

TEST(OutputFill, MarkersCountedWhenTaken) {
  Device d;
  d.marker();
  d.marker();
  d.queue(ramp(2, 0));
  d.marker();
  auto p = d.period();
  EXPECT_EQ(d.done(), 3u) << "two markers in a row and one behind a chunk that fits, all in one period";
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 1.0f);
}

TEST(OutputFill, MarkerBehindAChunkThatFillsThePeriodExactlyWaits) {
  // A full period ends the taking, so the marker stays queued for the next period.
  Device d;
  d.queue(ramp(kPeriod, 0));
  d.marker();
  d.period();
  EXPECT_EQ(d.done(), 0u);
  d.period();
  EXPECT_EQ(d.done(), 1u);
}

TEST(OutputFill, LeftoverLongerThanAPeriodTakesNothingFromTheQueue) {
  Device d;
  d.queue(ramp(kPeriod * 3 + 1, 0));
  d.marker();
  d.period();
  d.period();
  EXPECT_EQ(d.done(), 0u);
  d.period();
  EXPECT_EQ(d.done(), 0u);
  auto last = d.period();
  EXPECT_EQ(last[0], float(3 * kPeriod));
  EXPECT_EQ(d.done(), 1u);
}

TEST(OutputFill, ClearFlagDiscardsEverythingCountsMarkersAndPlaysSilence) {
  Device d;
  d.queue(ramp(kPeriod + 3, 0));
  d.period();  // leaves 3 samples over
  d.queue(ramp(4, 50));
  d.marker();
  d.queue(ramp(4, 60));
  d.marker();
  d.writer.playing->store(false);
  EXPECT_EQ(d.period(), OutputChunk(kPeriod, 0.0f));
  EXPECT_EQ(d.done(), 2u);
  EXPECT_EQ(d.channel.fill.leftover_size(), 0u);
  EXPECT_FALSE(d.channel.fill.receiver.try_receive().has_value());
}

TEST(OutputFill, ErrorCallbackPrintsOneLineAndClearsTheFlag) {
  std::atomic<bool> playing{true};
  testing::internal::CaptureStderr();
  handle_output_error(playing, alsa::AudioStreamError(alsa::stream_error::Xrun{}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvra: audio output error: Buffer underrun/overrun occurred.\n");
  EXPECT_FALSE(playing.load());
}

// A device on its own thread: calls the fill callback until told to stop, a period at a time.
class RunningDevice {
 public:
  explicit RunningDevice(OutputFillState fill) : fill_(std::move(fill)) {
    thread_ = std::thread([this] {
      OutputChunk buffer(kPeriod);
      while (!stop_.load()) {
        fill_output_period(fill_, buffer);
        played_.fetch_add(1);
        std::this_thread::sleep_for(1ms);  // pacing of the simulated device, not a wait for a result
      }
    });
  }
  ~RunningDevice() { halt(); }
  // Ends the device and releases the fill state, with the queue's receiving end.
  void halt() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    OutputFillState gone = std::move(fill_);
  }

 private:
  OutputFillState fill_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> played_{0};
  std::thread thread_;
};

// Waits, bounded, for a wait running on another thread. One that has not ended by then is ended
// with the rest of its session's waits, so that the test fails instead of hanging in the future's
// destructor.
template <typename T>
bool ends(std::future<T>& wait, const OutputWriter& writer) {
  const bool ended = wait.wait_for(kBound) == std::future_status::ready;
  if (!ended) end_output_waits(writer);
  return ended;
}

// Declared after what a test's waits wait for and before the futures of those waits: whatever way
// the test leaves, the waits end before the futures' destructors wait for them.
struct EndWaitsOnExit {
  const OutputWriter& writer;
  ~EndWaitsOnExit() { end_output_waits(writer); }
};

TEST(OutputWriter, QueueSamplesRules) {
  auto channel = new_output_channel();
  OutputWriter writer = channel.writer;
  // Empty buffers are not sent and do not look at the flag.
  writer.playing->store(false);
  EXPECT_TRUE(queue_samples(writer, {}).has_value());
  EXPECT_FALSE(channel.fill.receiver.try_receive().has_value());
  auto closed = queue_samples(writer, {1.0f});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "Speaker stream is closed");

  auto fresh = new_output_channel();
  EXPECT_TRUE(queue_samples(fresh.writer, {1.0f}).has_value());
  { OutputFillState gone = std::move(fresh.fill); }
  auto no_receiver = queue_samples(fresh.writer, {1.0f});
  ASSERT_FALSE(no_receiver.has_value());
  EXPECT_TRUE(no_receiver.error().is<audio_error::SpeakerClosed>());
}

TEST(OutputWriter, DrainReturnsOnceTheMarkerIsTaken) {
  auto channel = new_output_channel();
  OutputWriter writer = channel.writer;
  RunningDevice device(std::move(channel.fill));
  // More than the queue holds: the writes block and are released by the device.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(queue_samples(writer, ramp(kPeriod * 2, 0)).has_value());
  // The marker is queued while the drain holds the queue's lock and the drain sleeps before
  // releasing it, and the queue is empty behind the marker: only the period that counts the
  // marker can wake the drain. A drain that is not woken is ended here, so that the test fails
  // instead of hanging.
  auto drained = [&] {
    auto drain = std::async(std::launch::async, [&] { wait_for_drain(writer); });
    return ends(drain, writer);
  };
  ASSERT_TRUE(drained()) << "the counted marker woke nobody";
  EXPECT_EQ(writer.drain_requested->load(), 1u);
  EXPECT_GE(writer.drain_done->load(), 1u);
  // A second drain takes the next ticket and waits for its own marker.
  ASSERT_TRUE(drained()) << "the counted marker woke nobody";
  EXPECT_EQ(writer.drain_requested->load(), 2u);
  EXPECT_EQ(writer.drain_done->load(), 2u);
}

TEST(OutputWriter, DrainEndsWithoutDeviceProgressOnceTheFlagIsClear) {
  auto channel = new_output_channel();
  OutputWriter writer = channel.writer;
  // No device runs: the marker is sent but never taken.
  ASSERT_TRUE(queue_samples(writer, ramp(4, 0)).has_value());
  auto drained = std::async(std::launch::async, [&] { wait_for_drain(writer); });
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
  end_output_waits(writer);
  ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready);
  // With the flag already clear it returns after sending its marker, without sleeping.
  wait_for_drain(writer);
  EXPECT_EQ(writer.drain_requested->load(), 2u);
  EXPECT_EQ(writer.drain_done->load(), 0u);
}

TEST(OutputWriter, DrainReturnsAtOnceWithoutReceiver) {
  auto channel = new_output_channel();
  { OutputFillState gone = std::move(channel.fill); }
  wait_for_drain(channel.writer);  // would never end if the failed send were waited on
  EXPECT_EQ(channel.writer.drain_requested->load(), 0u);  // no marker, no ticket
}

TEST(OutputWriter, WritersBlockedOnAFullQueueWakeWhenTheDeviceGoes) {
  auto channel = new_output_channel();
  OutputWriter writer = channel.writer;
  for (size_t i = 0; i < kOutputQueueCapacity; ++i) ASSERT_TRUE(queue_samples(writer, {1.0f}).has_value());
  auto write = std::async(std::launch::async, [w = writer] { return queue_samples(w, {2.0f}); });
  auto drain = std::async(std::launch::async, [w = writer] { wait_for_drain(w); });
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  { OutputFillState gone = std::move(channel.fill); }
  ASSERT_EQ(write.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(drain.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(write.get().has_value());
}

TEST(OutputWriter, WritesRacingAFlagClearAllEnd) {
  // stop() clears the flag while writers on several threads are blocked or sending: each one ends,
  // either queued or with SpeakerClosed, and the device keeps discarding.
  auto channel = new_output_channel();
  OutputWriter writer = channel.writer;
  RunningDevice device(std::move(channel.fill));
  std::vector<std::future<void>> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(std::async(std::launch::async, [w = writer] {
      for (int i = 0; i < 200; ++i) {
        if (!queue_samples(w, ramp(kPeriod * 4, 0))) return;
        if (i % 50 == 0) wait_for_drain(w);
      }
    }));
  }
  // Clear the flag once every writer is under way (each drains after its first write).
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (writer.drain_requested->load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  end_output_waits(writer);
  for (auto& f : writers) ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  device.halt();
  EXPECT_FALSE(queue_samples(writer, {1.0f}).has_value());
}

// A wait started on a thread of its own, which tells the thread's id before it waits.
template <typename Wait>
auto start_waiting(Wait wait) {
  auto tid = std::make_shared<std::promise<pid_t>>();
  auto id = tid->get_future();
  auto waited = std::async(std::launch::async, [tid, wait = std::move(wait)]() mutable {
    tid->set_value(this_thread_id());
    return wait();
  });
  return std::pair(id.get(), std::move(waited));
}

TEST(OutputWriter, DrainsGoBehindTheWritesMadeBeforeThemAndTicketsFollowTheMarkers) {
  // Writes and drains made in the order W1 D1 W2 D2 whose waits begin in the order D2 D1 W1 W2, as
  // pool threads may run them. Each drain sleeps before the writes are queued; the test plays the
  // periods.
  Device d;
  OutputWriter& w = d.writer;
  OutputTurn w1 = w.sender.take_turn();
  OutputTurn d1 = w.sender.take_turn();
  OutputTurn w2 = w.sender.take_turn();
  OutputTurn d2 = w.sender.take_turn();
  EndWaitsOnExit end_waits{w};
  auto [d2_thread, second] = start_waiting([&w, t = std::move(d2)]() mutable { wait_for_drain(w, std::move(t)); });
  ASSERT_TRUE(wait_until_asleep(d2_thread, kBound));
  auto [d1_thread, first] = start_waiting([&w, t = std::move(d1)]() mutable { wait_for_drain(w, std::move(t)); });
  ASSERT_TRUE(wait_until_asleep(d1_thread, kBound));
  const OutputChunk audio1 = ramp(kPeriod * 3, 1), audio2 = ramp(kPeriod * 2, 1000);
  ASSERT_TRUE(queue_samples(w, std::move(w1), audio1).has_value());
  ASSERT_TRUE(queue_samples(w, std::move(w2), audio2).has_value());

  OutputChunk played;
  auto play_until_counted = [&](uint64_t markers) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (d.done() < markers && std::chrono::steady_clock::now() < deadline) played = concat(played, d.period());
  };
  // The first drain's marker is counted only once the first write has been taken, and that drain
  // returns then, while the second write still plays: it holds the first ticket.
  play_until_counted(1);
  ASSERT_GE(played.size(), audio1.size()) << "the first drain's marker went ahead of the write made before it";
  EXPECT_EQ(OutputChunk(played.begin(), played.begin() + audio1.size()), audio1);
  ASSERT_TRUE(ends(first, w)) << "the first drain waits for a later marker";
  play_until_counted(2);
  ASSERT_TRUE(ends(second, w));
  ASSERT_GE(played.size(), audio1.size() + audio2.size());
  EXPECT_EQ(OutputChunk(played.begin() + audio1.size(), played.begin() + audio1.size() + audio2.size()), audio2);
}

TEST(OutputWriter, ATurnGivenUpLetsTheWriteBehindItIn) {
  // The write behind sleeps before the turn is given up, so only the give-up's own signal can wake it.
  struct Case {
    const char* name;
    void (*give_up)(const OutputWriter&, OutputTurn);
  };
  const Case cases[] = {
      {"a write of less than one sample",
       [](const OutputWriter& w, OutputTurn t) { EXPECT_TRUE(queue_samples(w, std::move(t), {}).has_value()); }},
      {"a drain released unwaited (its work cancelled)",
       [](const OutputWriter& w, OutputTurn t) { PendingDrain gone{w, std::move(t)}; }},
  };
  for (const auto& c : cases) {
    auto channel = new_output_channel();
    const OutputWriter& w = channel.writer;
    OutputTurn ahead = w.sender.take_turn();
    EndWaitsOnExit end_waits{w};
    auto [tid, behind] = start_waiting([&w, t = w.sender.take_turn()]() mutable {
      return queue_samples(w, std::move(t), {5.0f}).has_value();
    });
    ASSERT_TRUE(wait_until_asleep(tid, kBound)) << c.name;
    c.give_up(w, std::move(ahead));
    ASSERT_TRUE(ends(behind, w)) << c.name;
    EXPECT_TRUE(behind.get()) << c.name;
    EXPECT_EQ(channel.fill.receiver.try_receive(), OutputChunk{5.0f}) << c.name;
  }
}

TEST(OutputWriter, AWaitWhoseCheckGivesUpEndsItAndTheSessionsOtherWaits) {
  // As a JavaScript thread's wait does once its environment leaves; no device runs, so nothing else
  // would end these waits.
  struct Case {
    const char* name;
    size_t queued;
    bool (*wait)(const OutputWriter&, OutputTurn, const WaitCheck&);  // true when it reports the session closed
  };
  const Case cases[] = {
      {"drain waiting for the device", 4,
       [](const OutputWriter& w, OutputTurn t, const WaitCheck& check) {
         wait_for_drain(w, std::move(t), &check);
         return true;
       }},
      {"write on a full queue", kOutputQueueCapacity,
       [](const OutputWriter& w, OutputTurn t, const WaitCheck& check) {
         return !queue_samples(w, std::move(t), {2.0f}, &check).has_value();
       }},
  };
  for (const auto& c : cases) {
    auto channel = new_output_channel();
    const OutputWriter& w = channel.writer;
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(queue_samples(w, {1.0f}).has_value());
    std::atomic<int> asked{0};
    const WaitCheck check{[&] { return asked.fetch_add(1) + 1 >= 3; }, 1ms};
    auto checked = std::async(std::launch::async, [&, t = w.sender.take_turn()]() mutable {
      return c.wait(w, std::move(t), check);
    });
    // A pool thread's drain, made after the checked wait and waiting behind it.
    auto pool_drain = std::async(std::launch::async, [&w, t = w.sender.take_turn()]() mutable {
      wait_for_drain(w, std::move(t));
    });
    ASSERT_TRUE(ends(checked, w)) << c.name;
    EXPECT_TRUE(checked.get()) << c.name;
    EXPECT_EQ(asked.load(), 3) << c.name;
    EXPECT_FALSE(w.playing->load()) << c.name;
    EXPECT_TRUE(ends(pool_drain, w)) << c.name;
  }
}

// Voluntary context switches of the calling thread so far: how often it has gone to sleep.
long sleeps_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(OutputWriter, WaitsSleepUntilWokenInsteadOfPolling) {
  // A drain whose marker is never taken and a writer on a full queue, with no device: over the
  // span below, a wait that looked at its flag every 10 ms would go to sleep dozens of times.
  constexpr auto kSpan = 300ms;
  constexpr long kAtMost = 5;
  struct Case {
    const char* name;
    std::function<void(const OutputWriter&)> wait;
  };
  const Case cases[] = {
      {"drain", [](const OutputWriter& w) { wait_for_drain(w); }},
      {"write on a full queue", [](const OutputWriter& w) { (void)queue_samples(w, {2.0f}); }},
  };
  for (const auto& c : cases) {
    auto channel = new_output_channel();
    OutputWriter writer = channel.writer;
    for (size_t i = 0; i < kOutputQueueCapacity; ++i) ASSERT_TRUE(queue_samples(writer, {1.0f}).has_value());
    std::atomic<bool> waiting{false};
    auto sleeps = std::async(std::launch::async, [&, w = writer] {
      const long before = sleeps_of_this_thread();
      waiting.store(true);
      c.wait(w);
      return sleeps_of_this_thread() - before;
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(kSpan);  // the span observed, not a wait for a result
    end_output_waits(writer);
    ASSERT_EQ(sleeps.wait_for(kBound), std::future_status::ready) << c.name;
    EXPECT_LE(sleeps.get(), kAtMost) << c.name;
  }
}

}  // namespace
