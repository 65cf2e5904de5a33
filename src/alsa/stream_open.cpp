// Opening a stream's PCM: non-blocking, 32-bit float interleaved, the period asked for (or the
// device's own) with a buffer of two periods, timestamps on, prepared, and capture started.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <memory>
#include <string>

#include "alsa/stream_state.hpp"

namespace kelvra::alsa {

namespace {

OpenFailure open_alsa_failed(const char* function, int err) { return open_backend(alsa_call_text(function, err)); }
// g++ 12 follows the variant's move into its string alternative here and warns that the string may
// be uninitialised, though the alternative is never the string one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
OpenFailure open_unsupported() { return OpenFailure(AudioStreamOpenError(stream_open_error::UnsupportedConfig{})); }
#pragma GCC diagnostic pop

AudioStreamOpenError classify_open_errno(int err) {
  switch (err < 0 ? -err : err) {
    case EPERM:
    case ENOENT:
    case EAGAIN:
    case EBUSY:
    case ENODEV:
    case 524:  // ENOTSUPP, the kernel's own "not supported" (no name in user space)
      return stream_open_error::DeviceUnavailable{};
    case EINVAL:
      return stream_open_error::BadArgument{};
    default:
      return stream_open_error::Backend{alsa_call_text("snd_pcm_open", err)};
  }
}

std::expected<HwParams, AudioStreamOpenError> base_hw_params(snd_pcm_t* pcm, const StreamParams& params) {
  HwParams hw;
  int err = allocate_into(hw, snd_pcm_hw_params_malloc);
  if (err < 0) return open_alsa_failed("snd_pcm_hw_params_malloc", err);
  if ((err = snd_pcm_hw_params_any(pcm, hw.get())) < 0) return open_alsa_failed("snd_pcm_hw_params_any", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_access", err);
  // Every caller reads and writes native little-endian floats. A device that has 32-bit floats only
  // big-endian is refused like one without them: its samples would reach the callbacks byte-swapped.
  if (snd_pcm_hw_params_test_format(pcm, hw.get(), SND_PCM_FORMAT_FLOAT_LE) != 0)
    return open_backend(std::string(kNoFloatFormatText));
  if ((err = snd_pcm_hw_params_set_format(pcm, hw.get(), SND_PCM_FORMAT_FLOAT_LE)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_format", err);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw.get(), params.sample_rate, 0)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_rate", err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw.get(), params.channels)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_channels", err);
  return hw;
}

std::expected<void, AudioStreamOpenError> install_hw_params(snd_pcm_t* pcm, const StreamParams& params) {
  auto hw = base_hw_params(pcm, params);
  if (!hw) return std::unexpected(hw.error());
  int err = 0;
  if (params.fixed_period_frames) {
    const snd_pcm_uframes_t n = *params.fixed_period_frames;
    snd_pcm_uframes_t buffer = 2 * n;
    snd_pcm_uframes_t period = n;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw->get(), &buffer)) < 0)
      return open_alsa_failed("snd_pcm_hw_params_set_buffer_size_near", err);
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw->get(), &period, &dir)) < 0)
      return open_alsa_failed("snd_pcm_hw_params_set_period_size_near", err);
    if ((err = snd_pcm_hw_params(pcm, hw->get())) < 0) return open_alsa_failed("snd_pcm_hw_params", err);
    return {};
  }
  // Left to itself a device may pick a buffer of many periods; installing once tells us the period
  // it prefers, and the second installation keeps that period with a buffer of only two of them.
  if ((err = snd_pcm_hw_params(pcm, hw->get())) < 0) return open_alsa_failed("snd_pcm_hw_params", err);
  snd_pcm_uframes_t chosen = 0;
  int dir = 0;
  if (snd_pcm_hw_params_get_period_size(hw->get(), &chosen, &dir) < 0) return {};
  auto again = base_hw_params(pcm, params);
  if (!again) return std::unexpected(again.error());
  snd_pcm_uframes_t period = chosen;
  snd_pcm_uframes_t buffer = 2 * chosen;
  dir = 0;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, again->get(), &period, &dir)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_period_size_near", err);
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, again->get(), &buffer)) < 0)
    return open_alsa_failed("snd_pcm_hw_params_set_buffer_size_near", err);
  if ((err = snd_pcm_hw_params(pcm, again->get())) < 0) return open_alsa_failed("snd_pcm_hw_params", err);
  return {};
}

// Returns the granted period in frames.
std::expected<snd_pcm_uframes_t, AudioStreamOpenError> install_sw_params(snd_pcm_t* pcm, StreamDirection direction) {
  snd_pcm_uframes_t buffer = 0, period = 0;
  int err = snd_pcm_get_params(pcm, &buffer, &period);
  if (err < 0) return open_alsa_failed("snd_pcm_get_params", err);
  if (buffer == 0) return open_backend(std::string(kNullBufferText));
  SwParams sw;
  if ((err = allocate_into(sw, snd_pcm_sw_params_malloc)) < 0) return open_alsa_failed("snd_pcm_sw_params_malloc", err);
  if ((err = snd_pcm_sw_params_current(pcm, sw.get())) < 0) return open_alsa_failed("snd_pcm_sw_params_current", err);
  // Capture runs from its first frame; playback waits for two periods so the first wake-up after
  // the start does not find the device already empty.
  const snd_pcm_uframes_t threshold = direction == StreamDirection::Capture ? 1 : 2 * period;
  if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), threshold)) < 0)
    return open_alsa_failed("snd_pcm_sw_params_set_start_threshold", err);
  if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period)) < 0)
    return open_alsa_failed("snd_pcm_sw_params_set_avail_min", err);
  if ((err = snd_pcm_sw_params_set_tstamp_mode(pcm, sw.get(), SND_PCM_TSTAMP_ENABLE)) < 0)
    return open_alsa_failed("snd_pcm_sw_params_set_tstamp_mode", err);
  if ((err = snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW)) < 0)
    return open_alsa_failed("snd_pcm_sw_params_set_tstamp_type", err);
  if (snd_pcm_sw_params(pcm, sw.get()) < 0) {
    // Older kernels and many plugins know no raw clock; the plain monotonic one is the fallback.
    if ((err = snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0)
      return open_alsa_failed("snd_pcm_sw_params_set_tstamp_type", err);
    if ((err = snd_pcm_sw_params(pcm, sw.get())) < 0) return open_alsa_failed("snd_pcm_sw_params", err);
  }
  return period;
}

}  // namespace

std::expected<std::shared_ptr<AudioStreamState>, AudioStreamOpenError> open_stream_state(const AudioDevice& device,
                                                                                         const StreamParams& params,
                                                                                         StreamDirection direction) {
  if (params.fixed_period_frames) {
    // The request is held against the buffer range: a period is at most half a buffer, but a
    // device's period range is often wider than what its buffers allow.
    auto format = probe_default_stream_format(device.pcm_name, direction);
    if (format && (*params.fixed_period_frames < format->buffer_size_min ||
                   *params.fixed_period_frames > format->buffer_size_max)) {
      return open_unsupported();
    }
  }

  auto state = std::make_shared<AudioStreamState>();
  state->context = device.context;
  int err = open_pcm(state->pcm, device.pcm_name, direction);
  if (err < 0) return std::unexpected(classify_open_errno(err));
  snd_pcm_t* pcm = state->pcm.get();

  if (auto hw = install_hw_params(pcm, params); !hw) return std::unexpected(hw.error());
  auto period = install_sw_params(pcm, direction);
  if (!period) return std::unexpected(period.error());

  if ((err = snd_pcm_prepare(pcm)) < 0) return open_alsa_failed("snd_pcm_prepare", err);
  const int descriptors = snd_pcm_poll_descriptors_count(pcm);
  if (descriptors < 0) return open_alsa_failed("snd_pcm_poll_descriptors_count", descriptors);
  if (descriptors == 0) return open_backend(std::string(kNoPollDescriptorsText));

  Status status;
  if ((err = allocate_into(status, snd_pcm_status_malloc)) < 0) return open_alsa_failed("snd_pcm_status_malloc", err);
  if ((err = snd_pcm_status(pcm, status.get())) < 0) return open_alsa_failed("snd_pcm_status", err);
  snd_htimestamp_t stamp{};
  snd_pcm_status_get_htstamp(status.get(), &stamp);
  if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) state->start_time = monotonic_now();

  if (direction == StreamDirection::Capture && (err = snd_pcm_start(pcm)) < 0)
    return open_alsa_failed("snd_pcm_start", err);

  state->channels = params.channels;
  state->sample_rate = params.sample_rate;
  state->period_frames = static_cast<uint32_t>(*period);
  state->period_samples = static_cast<size_t>(*period) * params.channels;
  state->poll_descriptor_count = static_cast<unsigned>(descriptors);
  state->period_silence.assign(state->period_samples, 0.0f);
  return state;
}

}  // namespace kelvra::alsa
