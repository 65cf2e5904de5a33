// Capture sessions over real streams of the "devices" test world: the path from the stream layer's
// input worker through the channel and the capture worker to a sink, and how stop() and the
// bridge's release take it down. Threaded; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "alsa_world.hpp"
#include "capture.hpp"

namespace kelvra {
namespace {

using namespace std::chrono_literals;

const bool g_world = (test::use_alsa_world("devices"), true);

float pattern(size_t k) { return (static_cast<float>(k % 32768) - 16384.0f) / 32768.0f; }

class WaitingSink final : public CaptureSink {
 public:
  explicit WaitingSink(std::shared_ptr<std::promise<void>> released) : released_(std::move(released)) {}
  ~WaitingSink() override { released_->set_value(); }
  void post(ChunkBytes bytes) override {
    std::lock_guard lock(mutex_);
    posts_.emplace_back(bytes.view().begin(), bytes.view().end());
    arrived_.notify_all();
  }
  // Bounded: false when fewer than n chunks arrived in time.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 30s, [&] { return posts_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::shared_ptr<std::promise<void>> released_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<uint8_t>> posts_;
};

CaptureBridgeState bridge(const char* id, uint32_t frames, const char* format = "float32") {
  KelvraOptions options;
  options.device = JsonValue{{"id", id}};
  options.frames_per_buffer = frames;
  options.format = format;
  auto setup = resolve_capture_config(options);
  EXPECT_TRUE(setup) << (setup ? "" : setup.error().message);
  return new_capture_bridge_state(std::move(*setup));
}

struct Started {
  std::shared_ptr<WaitingSink> sink;
  std::future<void> released;
};

Started start(CaptureBridgeState& state) {
  auto released = std::make_shared<std::promise<void>>();
  Started started{std::make_shared<WaitingSink>(released), released->get_future()};
  auto prepared = open_capture_session(state);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message());
  if (!prepared) return started;
  EXPECT_TRUE(begin_capture(state, std::move(*prepared), started.sink));
  return started;
}

TEST(CaptureStream, FileDeviceDeliversThePatternAndStopTakesEverythingDown) {
  CaptureBridgeState state = bridge("alsa:kt_file_in", 256);
  Started s = start(state);
  ASSERT_TRUE(state.running->load());
  ASSERT_TRUE(s.sink->wait_for(5));
  stop_capture(state);
  EXPECT_FALSE(state.running->load());
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.worker);
  // stop() joined the worker, whose last act is dropping the sink.
  auto posts = s.sink->posts();
  s.sink.reset();
  EXPECT_EQ(s.released.wait_for(0s), std::future_status::ready);
  ASSERT_GE(posts.size(), 5u);
  for (size_t i = 0; i < posts.size(); ++i) {
    ASSERT_EQ(posts[i].size(), 256u * 4);
    std::vector<float> samples(256);
    std::memcpy(samples.data(), posts[i].data(), posts[i].size());
    for (size_t j = 0; j < 256; ++j) ASSERT_EQ(samples[j], pattern(i * 256 + j)) << "chunk " << i << " sample " << j;
  }
  drop_capture_bridge_state(std::move(state));
}

TEST(CaptureStream, SecondStartFailsWhileRunning) {
  CaptureBridgeState state = bridge("alsa:default", 64);
  Started s = start(state);
  auto again = open_capture_session(state);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<audio_error::AlreadyRunning>());
  EXPECT_TRUE(state.session);
  stop_capture(state);
  drop_capture_bridge_state(std::move(state));
}

TEST(CaptureStream, OpenFailuresLeaveTheBridgeIdle) {
  CaptureBridgeState state = bridge("alsa:kt_busy", 1600);
  auto prepared = open_capture_session(state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(),
            "Failed to open audio stream: The requested device is no longer available. For example, it has been "
            "unplugged.");
  EXPECT_FALSE(state.running->load());
  EXPECT_FALSE(state.session);
  drop_capture_bridge_state(std::move(state));
}

TEST(CaptureStream, ManyCyclesOnAPacedDevice) {
  CaptureBridgeState state = bridge("alsa:default", 64);
  for (int i = 0; i < 30; ++i) {
    Started s = start(state);
    ASSERT_TRUE(state.running->load()) << "cycle " << i;
    stop_capture(state);
    s.sink.reset();
    ASSERT_EQ(s.released.wait_for(0s), std::future_status::ready) << "cycle " << i;
  }
  drop_capture_bridge_state(std::move(state));
}

TEST(CaptureStream, ReleasingARunningBridgeLetsTheDetachedWorkerEnd) {
  for (const char* id : {"alsa:default", "alsa:kt_file_in"}) {
    // Periods of 100 ms; the paced default device is patient, so a late first read does not overrun.
    CaptureBridgeState state = bridge(id, 1600);
    Started s = start(state);
    ASSERT_TRUE(s.sink->wait_for(1)) << id;
    SharedFlag running = state.running;
    drop_capture_bridge_state(std::move(state));
    s.sink.reset();
    // The stream went with the bridge, so the worker finds no sender and drops its sink.
    EXPECT_EQ(s.released.wait_for(30s), std::future_status::ready) << id;
    EXPECT_TRUE(running->load()) << "the release leaves the flag as it was";
  }
}

}  // namespace
}  // namespace kelvra
