// The kelvratest PCM itself: it must behave like paced hardware, or the stream tests built on it
// prove nothing. Waits are on the PCM's own poll descriptors and bounded by a count of wakes.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "alsa_world.hpp"

namespace {

const bool world_selected = (kelvra::test::use_alsa_world("devices"), true);

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr snd_pcm_uframes_t kPeriod = 480;  // 10 ms
constexpr int kWakeLimit = 2000;
// A PCM left unread (or unfed) keeps poll readable, as hardware does, so waits for an xrun are
// bounded by time instead of by wakes.
constexpr auto kXrunDeadline = std::chrono::seconds(5);

snd_pcm_sframes_t wait_for_xrun(snd_pcm_t* pcm);

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Periods of 10 ms in a buffer of 16, so a slow test machine does not overrun by accident.
Pcm open_configured(const char* name, snd_pcm_stream_t stream) {
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, name, stream, SND_PCM_NONBLOCK) < 0) return nullptr;
  Pcm pcm(raw);
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_uframes_t period = kPeriod, buffer = kPeriod * 16;
  if (snd_pcm_hw_params_any(pcm.get(), params) < 0 ||
      snd_pcm_hw_params_set_access(pcm.get(), params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm.get(), params, SND_PCM_FORMAT_FLOAT_LE) < 0 ||
      snd_pcm_hw_params_set_rate(pcm.get(), params, kRate, 0) < 0 ||
      snd_pcm_hw_params_set_channels(pcm.get(), params, kChannels) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm.get(), params, &buffer) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm.get(), params, &period, nullptr) < 0 ||
      snd_pcm_hw_params(pcm.get(), params) < 0) {
    return nullptr;
  }
  return pcm;
}

// One poll on the PCM's descriptors; true when the PCM reports its direction's event.
bool wait_ready(snd_pcm_t* pcm) {
  std::vector<pollfd> fds(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm)));
  snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size()));
  if (poll(fds.data(), fds.size(), 1000) <= 0) return false;
  unsigned short revents = 0;
  snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents);
  return (revents & (POLLIN | POLLOUT)) != 0;
}

snd_pcm_sframes_t wait_for_xrun(snd_pcm_t* pcm) {
  const auto deadline = std::chrono::steady_clock::now() + kXrunDeadline;
  snd_pcm_sframes_t avail = 0;
  while (avail >= 0 && std::chrono::steady_clock::now() < deadline) {
    wait_ready(pcm);
    avail = snd_pcm_avail(pcm);
  }
  return avail;
}

TEST(TestPcm, CaptureIsPacedAndSilent) {
  Pcm pcm = open_configured("kt_usb_a", SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(pcm);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm.get(), &buffer, &period), 0);
  ASSERT_EQ(period, kPeriod);
  // Read before the start, so the device's clock cannot have run ahead of ours.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);

  std::vector<float> samples(period * kChannels, 1.0f);
  const snd_pcm_uframes_t wanted = 10 * period;
  snd_pcm_uframes_t read_frames = 0;
  int wakes = 0;
  while (read_frames < wanted && wakes++ < kWakeLimit) {
    if (!wait_ready(pcm.get())) continue;
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm.get());
    ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
    if (static_cast<snd_pcm_uframes_t>(avail) < period) continue;
    ASSERT_EQ(snd_pcm_readi(pcm.get(), samples.data(), period), static_cast<snd_pcm_sframes_t>(period));
    for (float s : samples) ASSERT_EQ(s, 0.0f);
    read_frames += period;
  }
  ASSERT_EQ(read_frames, wanted);
  // Never faster than the clock: 10 periods of audio need at least 10 periods of time.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
            static_cast<long long>(wanted * 1000000 / kRate));
  // One wake per period, not a busy loop (a few extra for the start are allowed).
  EXPECT_LE(wakes, 20);
}

TEST(TestPcm, UnreadCaptureOverruns) {
  Pcm pcm = open_configured("kt_usb_a", SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  EXPECT_EQ(wait_for_xrun(pcm.get()), -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
  // Recovery as the stream layer does it: prepare, start again, and time flows again.
  ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  EXPECT_GE(snd_pcm_avail(pcm.get()), 0);
}

TEST(TestPcm, UnfedPlaybackUnderrunsAfterStartingAtThreshold) {
  Pcm pcm = open_configured("kt_speaker", SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(pcm);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm.get(), &buffer, &period), 0);
  // Not started: the whole buffer is free and poll says so without any tick.
  ASSERT_TRUE(wait_ready(pcm.get()));
  EXPECT_EQ(snd_pcm_avail(pcm.get()), static_cast<snd_pcm_sframes_t>(buffer));

  std::vector<float> silence(buffer * kChannels, 0.0f);
  ASSERT_EQ(snd_pcm_writei(pcm.get(), silence.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);
  EXPECT_EQ(wait_for_xrun(pcm.get()), -EPIPE);
}

TEST(TestPcm, DrainWaitsForThePlayedBuffer) {
  Pcm pcm = open_configured("kt_speaker", SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(pcm);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm.get(), &buffer, &period), 0);
  ASSERT_EQ(snd_pcm_nonblock(pcm.get(), 0), 0);
  std::vector<float> silence(buffer * kChannels, 0.0f);
  // Read before the write that starts the device, so the whole buffer plays after it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(snd_pcm_writei(pcm.get(), silence.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
            static_cast<long long>(buffer * 1000000 / kRate));
}

TEST(TestPcm, APatientPcmWaitsInsteadOfOverrunningOrUnderrunning) {
  // "default" is patient. Left alone for three buffers' time, a capture stops at a full buffer and
  // a playback at an empty one, both still running; time has to pass for this to show.
  for (snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
    const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
    SCOPED_TRACE(playback ? "playback" : "capture");
    Pcm pcm = open_configured("default", stream);
    ASSERT_TRUE(pcm);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm.get(), &buffer, &period), 0);
    std::vector<float> samples(buffer * kChannels, 0.0f);
    if (playback) {
      ASSERT_EQ(snd_pcm_writei(pcm.get(), samples.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
    } else {
      ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(3 * buffer * 1000000 / kRate));
    EXPECT_EQ(snd_pcm_avail(pcm.get()), static_cast<snd_pcm_sframes_t>(buffer));
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);
    // And it goes on from there.
    const snd_pcm_sframes_t moved = playback ? snd_pcm_writei(pcm.get(), samples.data(), period)
                                             : snd_pcm_readi(pcm.get(), samples.data(), period);
    EXPECT_EQ(moved, static_cast<snd_pcm_sframes_t>(period));
    EXPECT_GE(snd_pcm_avail(pcm.get()), static_cast<snd_pcm_sframes_t>(buffer - period));
  }
}

}  // namespace
