// The stream clock: the times handed to the callbacks with each period, from the PCM's status
// timestamps or, for a PCM without them, from the monotonic clock since the open.
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "alsa/stream_state.hpp"

namespace kelvra::alsa {

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::optional<int64_t> span_nanos(const timespec& later, const timespec& earlier) {
  const __int128 nanos = (static_cast<__int128>(later.tv_sec) - earlier.tv_sec) * kNanosPerSecond +
                         (static_cast<__int128>(later.tv_nsec) - earlier.tv_nsec);
  if (nanos > INT64_MAX || nanos < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(nanos);
}

StreamTimestamp to_timestamp(int64_t nanos) {
  int64_t seconds = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  return {seconds, static_cast<uint32_t>(rest)};
}

}  // namespace

// The callback time counts from the stream's trigger (or from the open, for PCMs without
// timestamps); the device time is that moved by the delay, earlier for capture, later for playback.
std::expected<std::pair<StreamTimestamp, StreamTimestamp>, std::string> period_times(const AudioStreamState& state,
                                                                                     snd_pcm_status_t* status,
                                                                                     snd_pcm_sframes_t delay,
                                                                                     StreamDirection direction) {
  std::optional<int64_t> callback;
  if (state.start_time) {
    callback = span_nanos(monotonic_now(), *state.start_time);
  } else {
    snd_htimestamp_t stamp{}, trigger{};
    snd_pcm_status_get_htstamp(status, &stamp);
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    if (trigger.tv_sec == 0 && trigger.tv_nsec == 0) {
      // Not started yet (a playback filling its start threshold): the stream's time is still 0.
      callback = 0;
    } else {
      callback = span_nanos(stamp, trigger);
      if (callback && *callback < 0) return std::unexpected(std::string(kTimestampOrderText));
    }
  }
  if (!callback) return std::unexpected(std::string(kTimestampRangeText));
  const __int128 delay_nanos = static_cast<__int128>(delay) * kNanosPerSecond / std::max<uint32_t>(state.sample_rate, 1);
  const __int128 device = direction == StreamDirection::Capture ? *callback - delay_nanos : *callback + delay_nanos;
  if (device > INT64_MAX || device < INT64_MIN) return std::unexpected(std::string(kTimestampRangeText));
  return std::pair{to_timestamp(*callback), to_timestamp(static_cast<int64_t>(device))};
}

}  // namespace kelvra::alsa
