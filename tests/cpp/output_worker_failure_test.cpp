// Allocations that fail on the output worker, around the fill callback (which needs none) and in
// the error callback, against real streams of the test world. The program replaces operator new: while armed, every
// allocation made on a thread other than the main thread fails, and the main thread is the only
// other thread of this program that allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "alsa/host.hpp"
#include "speaker.hpp"

namespace {

std::atomic<bool> g_fail_off_main{false};
const std::thread::id g_main_thread = std::this_thread::get_id();  // static initialisation runs on it

}  // namespace

bool should_fail_allocation() noexcept {
  return g_fail_off_main.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_main_thread;
}
#include "failing_new.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kelvra;

// A world of our own: the underrun of the shared worlds comes too early to arm the failure first.
// Periods of 2400 frames at 48000 Hz, two channels; `f_xrun` underruns a second after its start.
const bool world_selected = [] {
  const std::string plugin = std::string(KELVRA_TEST_ALSA_DIR) + "/libasound_module_pcm_kelvratest.so";
  const std::string path = std::string(KELVRA_BINARY_DIR) + "/output_worker_failure.conf";
  const std::string paced = "type kelvratest\n formats [ \"FLOAT_LE\" ]\n channels [ 2 ]\n period_min 2400\n period_max 2400\n";
  const std::string conf = "pcm_type.kelvratest { lib \"" + plugin + "\" }\n" +
                           "pcm.f_play {\n " + paced + "}\n" +
                           "pcm.f_xrun {\n " + paced + " xrun_after 20\n}\n";
  // CTest runs each test of this program as a process of its own, side by side, and each writes the
  // file: write a copy of its own and rename it into place, so no process ever reads a file that
  // another one is still writing.
  const std::string own = path + "." + std::to_string(getpid());
  FILE* file = std::fopen(own.c_str(), "w");
  if (!file) std::abort();
  std::fwrite(conf.data(), 1, conf.size(), file);
  if (std::fclose(file) != 0 || std::rename(own.c_str(), path.c_str()) != 0) std::abort();
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return true;
}();

constexpr auto kBound = 10s;
constexpr size_t kPeriodSamples = 2400 * 2;  // the world's fixed period, two channels
const std::string kOutOfMemoryLine = "kelvra: audio output error: A backend-specific error has occurred: out of memory\n";

OutputBridgeState bridge_on(const std::string& pcm_name) {
  static auto host = alsa::default_audio_host();
  OutputSetup setup;
  setup.config.sample_rate = 48000;
  setup.config.channels = 2;
  setup.config.device.pcm_name = pcm_name;
  setup.config.device.context = host ? host->context : nullptr;
  setup.format = SampleFormat::Float32;
  return new_output_bridge_state(std::move(setup));
}

struct Disarm {
  ~Disarm() { g_fail_off_main.store(false); }
};

// After the failure the session is Failed, not gone: the worker keeps asking for periods and
// discards what is queued, so a send that waits on a full queue is let in.
void expect_worker_still_discarding(const OutputWriter& writer) {
  std::atomic<bool> keep_waiting{true};
  for (size_t i = 0; i < kOutputQueueCapacity + 1; ++i) {
    auto sent = std::async(std::launch::async, [&] {
      return writer.sender.send_in_turn(writer.sender.take_turn(), {1.0f}, keep_waiting).has_value();
    });
    ASSERT_EQ(sent.wait_for(kBound), std::future_status::ready) << "send " << i << " was never let in";
    ASSERT_TRUE(sent.get());
  }
}

TEST(OutputWorkerFailure, TheMessageIsTheUsualBackendForm) {
  alsa::AudioStreamError error(alsa::stream_error::Backend{"out of memory"});
  EXPECT_EQ("kelvra: audio output error: " + error.message() + "\n", kOutOfMemoryLine);
}

// Opens the session and returns once its worker runs (it allocates its period buffer as it starts).
OutputWriter open_running(OutputBridgeState& state) {
  auto opened = ensure_output_session(state);
  // Without a session there is nothing to test, and nothing to take a writer from.
  if (!opened) {
    std::fprintf(stderr, "the output session did not open: %s\n", opened.error().message().c_str());
    std::abort();
  }
  OutputWriter writer = *state.writer;
  wait_for_drain(writer);
  return writer;
}

// The fill callback allocates nothing, not even for the tail of a chunk longer than the rest of
// its period: while every allocation off the main thread fails, such a chunk still plays to its
// end and the session stays healthy.
TEST(OutputWorkerFailure, FillCallbackPlaysALongChunkWithoutAllocating) {
  OutputBridgeState state = bridge_on("f_play");
  OutputWriter writer = open_running(state);
  testing::internal::CaptureStderr();
  g_fail_off_main.store(true);
  // One and a half periods: the tail outlives its period.
  ASSERT_TRUE(queue_samples(writer, OutputChunk(kPeriodSamples * 3 / 2, 0.5f)).has_value());
  std::promise<void> drained;
  std::thread drain([&] {
    wait_for_drain(writer);
    drained.set_value();
  });
  const bool ended = drained.get_future().wait_for(kBound) == std::future_status::ready;
  g_fail_off_main.store(false);
  if (!ended) stop_output_session(state);  // ends the drain so the thread can be joined
  drain.join();
  ASSERT_TRUE(ended) << "a drain waited for a worker that had ended";
  EXPECT_TRUE(output_is_playing(state));
  stop_output_session(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OutputWorkerFailure, ErrorCallbackThatCannotAllocateStillClearsTheFlag) {
  OutputBridgeState state = bridge_on("f_xrun");
  OutputWriter writer = open_running(state);
  // More audio than the bound lets play, queued before the failures are armed: the drain behind it
  // ends in time only through the flag, which the underrun's error callback must clear although
  // it cannot allocate its line.
  const size_t twice_the_bound = 2 * (kBound / 1s) * 48000 * 2;  // samples, two channels at 48000 Hz
  ASSERT_TRUE(queue_samples(writer, OutputChunk(twice_the_bound, 0.5f)).has_value());
  testing::internal::CaptureStderr();
  {
    Disarm disarm;
    g_fail_off_main.store(true);
    std::promise<void> drained;
    std::thread drain([&] {
      wait_for_drain(writer);
      drained.set_value();
    });
    const bool ended = drained.get_future().wait_for(kBound) == std::future_status::ready;
    g_fail_off_main.store(false);
    if (!ended) stop_output_session(state);
    drain.join();
    ASSERT_TRUE(ended) << "the underrun never cleared the flag";
  }
  EXPECT_FALSE(output_is_playing(state));
  expect_worker_still_discarding(writer);
  stop_output_session(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kOutOfMemoryLine);
}

}  // namespace
