// The input stream's callbacks of a capture session: forwarding periods onto the channel and
// silencing the session on a stream error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.hpp"

// Allocation failure on demand, for this thread only: at 0 the next allocation fails, at n the one
// after n more.
namespace {
thread_local int t_fail_countdown = -1;
}  // namespace

bool should_fail_allocation() noexcept { return t_fail_countdown >= 0 && t_fail_countdown-- == 0; }
#include "failing_new.hpp"

namespace kelvra {
namespace {

const std::string kOutOfMemoryLine = "kelvra: audio stream error: A backend-specific error has occurred: out of memory\n";

TEST(CaptureCallbacks, ForwardCopiesEachPeriodWhileActiveAndDropsItAfterwards) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  CaptureCallbackState state{std::move(sender), new_shared_flag(true), 48000, 2, nullptr};
  std::vector<float> period = {0.25f, -0.25f, 1.0f, -1.0f};
  forward_capture_period(state, period, {});
  period[0] = 9.0f;  // the chunk owns a copy
  auto got = receiver.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->samples, (std::vector<float>{0.25f, -0.25f, 1.0f, -1.0f}));
  EXPECT_EQ(got->sample_rate, 48000u);
  EXPECT_EQ(got->channels, 2u);

  state.callback_active->store(false);
  forward_capture_period(state, period, {});
  state.sender.reset();
  EXPECT_FALSE(receiver.receive());  // nothing was queued after the flag cleared
}

// Released periods' buffers are filled again for later periods: each chunk must still hold exactly
// its own period, whatever length and contents the buffer had before, also when several chunks are
// alive at once or the pool holds more spares than it keeps.
TEST(CaptureCallbacks, ReusedBuffersHoldExactlyTheirOwnPeriod) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  CaptureCallbackState state{std::move(sender), new_shared_flag(true), 16000, 1, nullptr};
  auto period_of = [](size_t n, float first) {
    std::vector<float> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = first + static_cast<float>(i);
    return p;
  };
  struct Step {
    size_t length;
    size_t keep_alive;  // chunks held before the next ones are forwarded
  };
  const Step steps[] = {{8, 0}, {3, 0}, {8, 2}, {0, 0}, {12, 6}, {5, 0}, {1, 1}};
  float first = 1.0f;
  for (const Step& step : steps) {
    std::vector<AudioChunk> held;
    for (size_t k = 0; k <= step.keep_alive; ++k, first += 100.0f) {
      const std::vector<float> period = period_of(step.length, first);
      forward_capture_period(state, period, {});
      auto got = receiver.receive();
      ASSERT_TRUE(got);
      ASSERT_EQ(got->samples, period) << "length " << step.length;
      held.push_back(std::move(*got));
    }
  }
}

TEST(CaptureCallbacks, ForwardWithoutReceiverDropsThePeriodQuietly) {
  auto [sender, receiver] = make_channel<AudioChunk>();
  receiver.reset();
  CaptureCallbackState state{std::move(sender), new_shared_flag(true), 16000, 1, nullptr};
  std::vector<float> period(64, 0.5f);
  forward_capture_period(state, period, {});
  EXPECT_TRUE(state.callback_active->load());
}

// Each allocation of a period's forwarding failing in turn, until one call makes none that fails:
// a lost period silences the session with one line, and later periods are dropped without another.
TEST(CaptureCallbacks, ForwardOutOfMemorySilencesTheSessionWithOneLine) {
  const std::vector<float> period = {0.25f, -0.25f, 1.0f, -1.0f};
  bool delivered = false;
  int failures = 0;
  for (int countdown = 0; countdown < 16 && !delivered; ++countdown) {
    SCOPED_TRACE(countdown);
    auto [sender, receiver] = make_channel<AudioChunk>();
    CaptureCallbackState state{std::move(sender), new_shared_flag(true), 16000, 1, nullptr};
    ::testing::internal::CaptureStderr();
    t_fail_countdown = countdown;
    forward_capture_period(state, period, {});
    const bool failed = t_fail_countdown < 0;
    t_fail_countdown = -1;
    forward_capture_period(state, period, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    state.sender.reset();
    std::vector<AudioChunk> queued;
    while (auto chunk = receiver.receive()) queued.push_back(std::move(*chunk));
    if (failed) {
      ++failures;
      EXPECT_EQ(err, kOutOfMemoryLine);
      EXPECT_FALSE(state.callback_active->load());
      EXPECT_TRUE(queued.empty());
    } else {
      delivered = true;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(state.callback_active->load());
      EXPECT_EQ(queued.size(), 2u);
    }
  }
  EXPECT_TRUE(delivered);
  EXPECT_GT(failures, 0);
}

TEST(CaptureCallbacks, StreamErrorWritesOneLineAndSilencesTheSession) {
  SharedFlag active = new_shared_flag(true);
  ::testing::internal::CaptureStderr();
  handle_capture_error(active, alsa::AudioStreamError(alsa::stream_error::Xrun{}));
  handle_capture_error(active, alsa::AudioStreamError(alsa::stream_error::Backend{"boom"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "kelvra: audio stream error: Buffer underrun/overrun occurred.\n"
            "kelvra: audio stream error: A backend-specific error has occurred: boom\n");
  EXPECT_FALSE(active->load());
}

TEST(CaptureCallbacks, AStreamErrorWhoseLineCannotBeMadeWritesTheOutOfMemoryLine) {
  SharedFlag active = new_shared_flag(true);
  ::testing::internal::CaptureStderr();
  t_fail_countdown = 0;
  handle_capture_error(active, alsa::AudioStreamError(alsa::stream_error::Xrun{}));
  t_fail_countdown = -1;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kOutOfMemoryLine);
  EXPECT_FALSE(active->load());
}

// Running out of memory is reported once per session, whichever path meets it first: the forward
// of a period that cannot be copied, the capture worker giving up, or a stream error whose own line
// cannot be made.
TEST(CaptureCallbacks, OutOfMemoryIsOneLinePerSessionWhicheverPathMeetsIt) {
  enum class Event { ForwardFails, WorkerRunsOut, ErrorLineFails };
  struct Case {
    const char* what;
    Event first;
    Event second;
  };
  const Case cases[] = {
      {"a failed forward, then an error without its line", Event::ForwardFails, Event::ErrorLineFails},
      {"the worker out of memory, then an error without its line", Event::WorkerRunsOut, Event::ErrorLineFails},
      {"an error without its line, then the worker out of memory", Event::ErrorLineFails, Event::WorkerRunsOut},
      {"two errors without their lines", Event::ErrorLineFails, Event::ErrorLineFails},
  };
  const std::vector<float> period = {0.25f, -0.25f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sender, receiver] = make_channel<AudioChunk>();
    CaptureCallbackState state{std::move(sender), new_shared_flag(true), 16000, 1, nullptr};
    ::testing::internal::CaptureStderr();
    for (Event event : {c.first, c.second}) {
      t_fail_countdown = 0;
      if (event == Event::ForwardFails) {
        forward_capture_period(state, period, {});
      } else if (event == Event::WorkerRunsOut) {
        silence_capture_out_of_memory(state.callback_active);
      } else {
        handle_capture_error(state.callback_active, alsa::AudioStreamError(alsa::stream_error::Xrun{}));
      }
      const bool failed = t_fail_countdown < 0;
      t_fail_countdown = -1;
      if (event != Event::WorkerRunsOut) {
        EXPECT_TRUE(failed) << "an allocation failed";
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kOutOfMemoryLine);
    EXPECT_FALSE(state.callback_active->load());
  }
}

TEST(CaptureBridge, NewBridgeIsIdleAndStopDoesNothing) {
  CaptureSetup setup;
  setup.frames_per_buffer = 256;
  setup.channels = 2;
  CaptureBridgeState state = new_capture_bridge_state(std::move(setup));
  EXPECT_FALSE(state.running->load());
  EXPECT_EQ(load_probability(state.probability), 0.0f);
  stop_capture(state);
  stop_capture(state);
  EXPECT_FALSE(state.running->load());
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.worker);
}

TEST(CaptureBridge, StartWhileRunningFailsWithAlreadyRunning) {
  CaptureBridgeState state = new_capture_bridge_state(CaptureSetup{});
  state.running->store(true);  // as a session silenced by a stream error leaves it
  auto prepared = open_capture_session(state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "audio stream is already running. Call stop() first.");
  EXPECT_EQ(prepared.error().status(), NapiStatus::GenericFailure);
}

}  // namespace
}  // namespace kelvra
