// The process-wide record of output sessions: ending every wait at once releases the writers and
// drains waiting on recorded sessions on other threads, whichever environment recorded them, leaves
// forgotten sessions alone, holds no session once it is forgotten, and closes sessions recorded
// afterwards from the start; ending one environment's waits releases that environment's sessions
// only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "output_registry.hpp"
#include "speaker.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;

constexpr auto kBound = 10s;

// Two environments: the test's own thread and one that has ended (its id differs from that of a
// thread still running).
const OutputEnvironment kHere = std::this_thread::get_id();
OutputEnvironment elsewhere() {
  return std::async(std::launch::async, [] { return std::this_thread::get_id(); }).get();
}

// A session's queue that is full and that no device empties: a further write waits until its flag
// is cleared.
struct FullSession {
  OutputChannel channel = new_output_channel();
  OutputWriter& writer = channel.writer;
  FullSession() {
    for (size_t i = 0; i < kOutputQueueCapacity; ++i) EXPECT_TRUE(queue_samples(writer, {1.0f}).has_value());
  }
};

TEST(OutputRegistry, EndingEveryWaitReleasesRecordedSessionsOnly) {
  OutputRegistry registry;
  FullSession recorded[2];
  FullSession forgotten;
  const long forgotten_uses = forgotten.writer.playing.use_count();
  registry.record(recorded[0].writer, kHere);
  registry.record(recorded[1].writer, elsewhere());
  registry.record(forgotten.writer, kHere);
  EXPECT_GT(forgotten.writer.playing.use_count(), forgotten_uses);
  registry.forget(forgotten.writer);
  EXPECT_EQ(forgotten.writer.playing.use_count(), forgotten_uses);

  std::vector<std::future<bool>> writes;
  std::vector<std::future<void>> drains;
  for (const auto& s : recorded) {
    writes.push_back(std::async(std::launch::async, [w = s.writer] { return queue_samples(w, {2.0f}).has_value(); }));
    drains.push_back(std::async(std::launch::async, [w = s.writer] { wait_for_drain(w); }));
  }
  // Nothing but the end lets them go.
  for (auto& f : writes) EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  for (auto& f : drains) EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  registry.end_every_wait();
  for (auto& f : writes) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  for (auto& f : drains) ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(forgotten.writer.playing->load());

  // Recorded after the end: closed at once, so a write that would wait fails instead.
  FullSession late;
  registry.record(late.writer, elsewhere());
  EXPECT_FALSE(late.writer.playing->load());
  EXPECT_FALSE(queue_samples(late.writer, {2.0f}).has_value());
  registry.forget(late.writer);
}

// A write and a drain waiting on a session until nothing but its flag can end them.
struct Waits {
  explicit Waits(const OutputWriter& w)
      : write(std::async(std::launch::async, [w] { return queue_samples(w, {2.0f}).has_value(); })),
        drain(std::async(std::launch::async, [w] { wait_for_drain(w); })) {}
  bool ended() {
    return write.wait_for(kBound) == std::future_status::ready && drain.wait_for(kBound) == std::future_status::ready;
  }
  std::future<bool> write;
  std::future<void> drain;
};

TEST(OutputRegistry, EndingOneEnvironmentsWaitsLeavesTheOthersWaiting) {
  OutputRegistry registry;
  const OutputEnvironment leaving = elsewhere();
  FullSession of_leaving[2];
  FullSession staying;
  for (const auto& s : of_leaving) registry.record(s.writer, leaving);
  registry.record(staying.writer, kHere);
  std::vector<Waits> waits;
  for (const auto& s : of_leaving) waits.emplace_back(s.writer);
  waits.emplace_back(staying.writer);
  // Whatever way the test leaves, the waits end before the futures' destructors wait for them.
  struct EndAll {
    OutputRegistry& registry;
    ~EndAll() { registry.end_every_wait(); }
  } end_all{registry};
  EXPECT_EQ(waits.back().write.wait_for(50ms), std::future_status::timeout);

  registry.end_waits_of(leaving);
  for (size_t i = 0; i < std::size(of_leaving); ++i) {
    ASSERT_TRUE(waits[i].ended()) << i;
    EXPECT_FALSE(waits[i].write.get()) << i;
  }
  EXPECT_TRUE(staying.writer.playing->load());
  EXPECT_EQ(waits.back().drain.wait_for(0ms), std::future_status::timeout);
  // Only the main thread's end closes sessions recorded after it.
  FullSession later;
  registry.record(later.writer, leaving);
  EXPECT_TRUE(later.writer.playing->load());

  registry.end_every_wait();
  ASSERT_TRUE(waits.back().ended());
  EXPECT_FALSE(waits.back().write.get());
  EXPECT_FALSE(later.writer.playing->load());
  registry.forget(later.writer);
}

}  // namespace
