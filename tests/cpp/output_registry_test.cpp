// The process-wide record of output sessions: ending every wait at once releases the writers and
// drains waiting on recorded sessions on other threads, leaves forgotten sessions alone, holds no
// session once it is forgotten, and closes sessions recorded afterwards from the start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "output_registry.hpp"
#include "speaker.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;

constexpr auto kBound = 10s;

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
  for (const auto& s : recorded) registry.record(s.writer);
  registry.record(forgotten.writer);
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
  registry.record(late.writer);
  EXPECT_FALSE(late.writer.playing->load());
  EXPECT_FALSE(queue_samples(late.writer, {2.0f}).has_value());
  registry.forget(late.writer);
}

}  // namespace
