// Stream open, the two stream workers and release. The PCM is opened non-blocking and read or
// written only once snd_pcm_avail reports a whole period, so no ALSA call in a worker waits; the
// one place a worker blocks is its poll on the PCM's descriptors and the wake pipe.
#include "alsa/stream.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "alsa/pcm_handles.hpp"
#include "alsa/probe.hpp"

namespace kelvra::alsa {

struct AudioStreamState {
  // Declared first so it goes last: ALSA's configuration must outlive the PCM opened from it.
  ContextHandle context;
  PcmHandle pcm;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t period_frames = 0;
  size_t period_samples = 0;
  unsigned poll_descriptor_count = 0;
  std::vector<float> period_silence;
  std::atomic<bool> stopping{false};
  // Only for PCMs whose status carries no timestamps: callback times count from here.
  std::optional<timespec> start_time;
};

std::string short_write_text(uint64_t expected, int64_t written) {
  return "unexpected number of frames written: expected " + std::to_string(expected) + ", result " +
         std::to_string(written) + " (this should never happen)";
}

namespace {

using OpenFailure = std::unexpected<AudioStreamOpenError>;

OpenFailure open_backend(std::string description) {
  return OpenFailure(AudioStreamOpenError(stream_open_error::Backend{std::move(description)}));
}
OpenFailure open_alsa_failed(const char* function, int err) { return open_backend(alsa_call_text(function, err)); }
// g++ 12 follows the variant's move into its string alternative here and warns that the string may
// be uninitialised, though the alternative is never the string one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
OpenFailure open_unsupported() { return OpenFailure(AudioStreamOpenError(stream_open_error::UnsupportedConfig{})); }
#pragma GCC diagnostic pop

AudioStreamError stream_backend(std::string description) {
  return AudioStreamError(stream_error::Backend{std::move(description)});
}
AudioStreamError stream_alsa_failed(const char* function, int err) {
  return stream_backend(alsa_call_text(function, err));
}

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
  snd_pcm_hw_params_t* raw = nullptr;
  int err = snd_pcm_hw_params_malloc(&raw);
  if (err < 0) return open_alsa_failed("snd_pcm_hw_params_malloc", err);
  HwParams hw(raw);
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
  snd_pcm_sw_params_t* raw = nullptr;
  if ((err = snd_pcm_sw_params_malloc(&raw)) < 0) return open_alsa_failed("snd_pcm_sw_params_malloc", err);
  SwParams sw(raw);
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

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

std::expected<std::shared_ptr<AudioStreamState>, AudioStreamOpenError> open_state(const AudioDevice& device,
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

  snd_pcm_t* raw = nullptr;
  const snd_pcm_stream_t stream =
      direction == StreamDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int err = snd_pcm_open(&raw, device.pcm_name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(classify_open_errno(err));

  auto state = std::make_shared<AudioStreamState>();
  state->context = device.context;
  state->pcm.reset(raw);
  snd_pcm_t* pcm = raw;

  if (auto hw = install_hw_params(pcm, params); !hw) return std::unexpected(hw.error());
  auto period = install_sw_params(pcm, direction);
  if (!period) return std::unexpected(period.error());

  if ((err = snd_pcm_prepare(pcm)) < 0) return open_alsa_failed("snd_pcm_prepare", err);
  const int descriptors = snd_pcm_poll_descriptors_count(pcm);
  if (descriptors < 0) return open_alsa_failed("snd_pcm_poll_descriptors_count", descriptors);
  if (descriptors == 0) return open_backend(std::string(kNoPollDescriptorsText));

  snd_pcm_status_t* raw_status = nullptr;
  if ((err = snd_pcm_status_malloc(&raw_status)) < 0) return open_alsa_failed("snd_pcm_status_malloc", err);
  Status status(raw_status);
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

// ---- Timestamps -------------------------------------------------------------------------------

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

// ---- Waiting for a period ---------------------------------------------------------------------

enum class WaitKind : uint8_t { Ready, PollAgain, Xrun, Failed, Stop };

struct WaitOutcome {
  WaitKind kind;
  std::optional<AudioStreamError> error;
  snd_pcm_sframes_t delay = 0;
};

void consume_wake(int wake_fd) {
  uint64_t value = 0;
  // The read end is non-blocking: a stop request whose value has not arrived yet is still a stop.
  [[maybe_unused]] ssize_t got = read(wake_fd, &value, sizeof value);
}

WaitOutcome wait_for_period(AudioStreamState& state, int wake_fd, std::vector<pollfd>& fds, snd_pcm_status_t* status) {
  if (state.stopping.load(std::memory_order_relaxed)) {
    consume_wake(wake_fd);
    return {WaitKind::Stop, std::nullopt};
  }
  for (auto& fd : fds) fd.revents = 0;
  if (poll(fds.data(), fds.size(), -1) < 0) {
    const int err = errno;
    // poll is never restarted after a signal handler, and a process-directed signal (a child's
    // SIGCHLD, a terminal's SIGWINCH) may be delivered on this thread. That is no device fault:
    // reporting it would end a capture session's delivery for good.
    if (err == EINTR) return {WaitKind::PollAgain, std::nullopt};
    return {WaitKind::Failed, stream_backend(alsa_call_text("poll", err))};
  }
  if (fds[0].revents != 0) {
    consume_wake(wake_fd);
    return {WaitKind::Stop, std::nullopt};
  }
  unsigned short revents = 0;
  int err = snd_pcm_poll_descriptors_revents(state.pcm.get(), fds.data() + 1, state.poll_descriptor_count, &revents);
  if (err < 0) return {WaitKind::Failed, stream_alsa_failed("snd_pcm_poll_descriptors_revents", err)};
  if (revents & POLLERR) {
    // A kernel device in the XRUN state reports POLLERR beside its direction's event. That is an
    // xrun, which prepare mends; taken as a device fault the PCM would never be prepared again and
    // the error would come back every period.
    if (snd_pcm_state(state.pcm.get()) == SND_PCM_STATE_XRUN) return {WaitKind::Xrun, std::nullopt};
    return {WaitKind::Failed, stream_backend(std::string(kPollErrorText))};
  }
  if (!(revents & (POLLIN | POLLOUT))) return {WaitKind::PollAgain, std::nullopt};
  if ((err = snd_pcm_status(state.pcm.get(), status)) < 0)
    return {WaitKind::Failed, stream_alsa_failed("snd_pcm_status", err)};
  const snd_pcm_sframes_t avail = snd_pcm_avail(state.pcm.get());
  if (avail == -EPIPE) return {WaitKind::Xrun, std::nullopt};
  if (avail < 0) return {WaitKind::Failed, stream_alsa_failed("snd_pcm_avail", static_cast<int>(avail))};
  if (static_cast<snd_pcm_uframes_t>(avail) < state.period_frames) return {WaitKind::PollAgain, std::nullopt};
  return {WaitKind::Ready, std::nullopt, std::max<snd_pcm_sframes_t>(snd_pcm_status_get_delay(status), 0)};
}

// ---- The workers ------------------------------------------------------------------------------

template <typename DataCallback>
struct WorkerContext {
  std::shared_ptr<AudioStreamState> state;
  int wake_fd = -1;  // read end of the wake pipe; the stream closes it after the join
  DataCallback data;
  StreamErrorCallback error;

  WorkerContext(std::shared_ptr<AudioStreamState> s, int fd, DataCallback d, StreamErrorCallback e)
      : state(std::move(s)), wake_fd(fd), data(std::move(d)), error(std::move(e)) {}
  WorkerContext(WorkerContext&& other) noexcept
      : state(std::move(other.state)),
        wake_fd(std::exchange(other.wake_fd, -1)),
        data(std::move(other.data)),
        error(std::move(other.error)) {}
  WorkerContext& operator=(WorkerContext&&) = delete;
  ~WorkerContext() { end(); }

  // The worker's own end, in a fixed order: the state (and maybe the PCM), then the callbacks and
  // whatever they hold.
  void end() {
    wake_fd = -1;
    state.reset();
    data = nullptr;
    error = nullptr;
  }

  // A fault that lasts is met again on every try, and each report writes a line that a user reads
  // (on standard error): an error whose message was already reported since the last good period is
  // not reported again. A good period (one read and handed on, or one written whole) forgets them,
  // so the same fault coming back later has its line again, and a different fault always has one.
  void report(const AudioStreamError& e) {
    if (!error) return;
    std::string message = e.message();
    if (std::ranges::find(reported, message) != reported.end()) return;
    // Bounded for a device that keeps finding new errors; the oldest is forgotten first.
    if (reported.size() == kRememberedErrors) reported.erase(reported.begin());
    reported.push_back(std::move(message));
    error(e);
  }

  void period_succeeded() {
    reported.clear();
    backoff_ns = 0;
  }

  // After a failure the worker would otherwise try again at once, and a fault that lasts would make
  // it spin. It waits on the wake pipe alone, 1 ms after the first failure since the last good
  // period, twice as long after each further one, up to one period (at most a second): a fault that
  // passes costs no audio, one that lasts is retried a few times a period, and a stop request ends
  // the wait at once. True when a stop was asked meanwhile.
  bool back_off() {
    if (state->stopping.load(std::memory_order_relaxed)) return true;
    const uint64_t rate = std::max<uint32_t>(state->sample_rate, 1);
    const uint64_t period_ns = std::clamp<uint64_t>(
        (static_cast<uint64_t>(state->period_frames) * 1'000'000'000 + rate - 1) / rate, 1, kMaxBackoffNs);
    backoff_ns = backoff_ns == 0 ? std::min(kFirstBackoffNs, period_ns) : std::min(2 * backoff_ns, period_ns);
    const timespec wait{static_cast<time_t>(backoff_ns / 1'000'000'000),
                        static_cast<long>(backoff_ns % 1'000'000'000)};
    pollfd wake{wake_fd, POLLIN, 0};
    ppoll(&wake, 1, &wait, nullptr);
    return wake.revents != 0 || state->stopping.load(std::memory_order_relaxed);
  }

  static constexpr size_t kRememberedErrors = 16;
  static constexpr uint64_t kFirstBackoffNs = 1'000'000;
  static constexpr uint64_t kMaxBackoffNs = 1'000'000'000;
  std::vector<std::string> reported;
  uint64_t backoff_ns = 0;
};

struct WorkerSetup {
  std::vector<pollfd> fds;
  Status status;
};

std::optional<WorkerSetup> prepare_worker(AudioStreamState& state, int wake_fd) {
  WorkerSetup setup;
  setup.fds.resize(1 + state.poll_descriptor_count);
  setup.fds[0] = {wake_fd, POLLIN, 0};
  const int filled = snd_pcm_poll_descriptors(state.pcm.get(), setup.fds.data() + 1, state.poll_descriptor_count);
  if (filled < 0) return std::nullopt;
  snd_pcm_status_t* raw = nullptr;
  if (snd_pcm_status_malloc(&raw) < 0) return std::nullopt;
  setup.status.reset(raw);
  return setup;
}

// What the two workers share for every result but ready. True when the worker is to end.
template <typename Context>
bool handle_not_ready(Context& ctx, WaitOutcome& outcome) {
  AudioStreamState& state = *ctx.state;
  switch (outcome.kind) {
    case WaitKind::Stop: return true;
    case WaitKind::PollAgain: return false;
    case WaitKind::Failed:
      ctx.report(*outcome.error);
      return ctx.back_off();
    case WaitKind::Xrun: {
      ctx.report(AudioStreamError(stream_error::Xrun{}));
      // Capture is not started again: its session stops delivering after any error anyway.
      if (const int err = snd_pcm_prepare(state.pcm.get()); err < 0) {
        ctx.report(stream_alsa_failed("snd_pcm_prepare", err));
        return ctx.back_off();
      }
      return false;
    }
    case WaitKind::Ready: return false;
  }
  return false;
}

// The loop both workers run: wait for a period and hand each ready one to `on_period`, which
// returns true when the worker is to end. Every other result is handled alike.
template <typename Context, typename OnPeriod>
void run_worker_loop(Context& ctx, OnPeriod on_period) {
  AudioStreamState& state = *ctx.state;
  auto setup = prepare_worker(state, ctx.wake_fd);
  if (!setup) {
    ctx.report(stream_backend("could not set up the stream's poll descriptors"));
    // Nothing can be waited for but the stop request.
    while (!ctx.back_off()) {
    }
    return;
  }
  for (;;) {
    WaitOutcome outcome = wait_for_period(state, ctx.wake_fd, setup->fds, setup->status.get());
    if (outcome.kind != WaitKind::Ready) {
      if (handle_not_ready(ctx, outcome)) return;
      continue;
    }
    if (on_period(setup->status.get(), outcome.delay)) return;
  }
}

void run_capture_stream_worker(WorkerContext<InputDataCallback>& ctx) {
  AudioStreamState& state = *ctx.state;
  std::vector<float> buffer = state.period_silence;
  run_worker_loop(ctx, [&](snd_pcm_status_t* status, snd_pcm_sframes_t delay) {
    const snd_pcm_uframes_t frames = snd_pcm_bytes_to_frames(state.pcm.get(), buffer.size() * sizeof(float));
    const snd_pcm_sframes_t read = snd_pcm_readi(state.pcm.get(), buffer.data(), frames);
    if (read < 0) {
      ctx.report(stream_alsa_failed("snd_pcm_readi", static_cast<int>(read)));
      return ctx.back_off();
    }
    auto times = period_times(state, status, delay, StreamDirection::Capture);
    if (!times) {
      ctx.report(stream_backend(times.error()));
      return false;
    }
    // Only frames actually read are handed on; a short read (which a whole available period should
    // never give) must not pass the previous period's tail off as new samples.
    const size_t samples = static_cast<size_t>(read) * state.channels;
    InputCallbackInfo info{times->first, times->second};
    ctx.data(std::span<const float>(buffer.data(), samples), info);
    ctx.period_succeeded();
    return false;
  });
}

// Writes one filled period, retrying until all of it is written or a stop is asked. True when the
// worker is to end.
bool write_period(WorkerContext<OutputFillCallback>& ctx, const std::vector<float>& buffer) {
  AudioStreamState& state = *ctx.state;
  const float* pending = buffer.data();
  snd_pcm_uframes_t left = snd_pcm_bytes_to_frames(state.pcm.get(), buffer.size() * sizeof(float));
  for (int attempt = 0;; ++attempt) {
    const snd_pcm_sframes_t written = snd_pcm_writei(state.pcm.get(), pending, left);
    if (written == static_cast<snd_pcm_sframes_t>(left)) {
      ctx.period_succeeded();
      return false;
    }
    bool progressed = false;
    if (written >= 0) {
      ctx.report(stream_backend(short_write_text(left, written)));
      // Only what is still unwritten goes again: writing the whole buffer once more would play
      // its first frames twice.
      pending += static_cast<size_t>(written) * state.channels;
      left -= static_cast<snd_pcm_uframes_t>(written);
      progressed = true;
    } else if (written == -EPIPE) {
      ctx.report(AudioStreamError(stream_error::Xrun{}));
      if (const int err = snd_pcm_recover(state.pcm.get(), -EPIPE, 1); err < 0) {
        ctx.report(stream_alsa_failed("snd_pcm_recover", err));
      } else {
        progressed = true;
      }
    } else {
      ctx.report(stream_alsa_failed("snd_pcm_writei", static_cast<int>(written)));
    }
    // The first retry after a recovered underrun or a short write goes at once; any other retry
    // backs off on the wake pipe, so a write that keeps failing neither spins nor keeps a stop
    // from ending the worker.
    if (progressed && attempt == 0) {
      if (state.stopping.load(std::memory_order_relaxed)) return true;
      continue;
    }
    if (ctx.back_off()) return true;
  }
}

void run_output_stream_worker(WorkerContext<OutputFillCallback>& ctx) {
  AudioStreamState& state = *ctx.state;
  std::vector<float> buffer(state.period_samples);
  run_worker_loop(ctx, [&](snd_pcm_status_t* status, snd_pcm_sframes_t delay) {
    std::copy(state.period_silence.begin(), state.period_silence.end(), buffer.begin());
    auto times = period_times(state, status, delay, StreamDirection::Playback);
    if (!times) {
      ctx.report(stream_backend(times.error()));
      // Nothing was written, so the device is still ready at once: wait before looking again.
      return ctx.back_off();
    }
    OutputCallbackInfo info{times->first, times->second};
    ctx.data(std::span<float>(buffer), info);
    return write_period(ctx, buffer);
  });
}

template <typename DataCallback>
std::expected<void, AudioStreamOpenError> open_stream(const AudioDevice& device, const StreamParams& params,
                                                             StreamDirection direction, DataCallback data,
                                                             StreamErrorCallback error,
                                                             void (*body)(WorkerContext<DataCallback>&),
                                                             std::shared_ptr<AudioStreamState>& state_out,
                                                             Thread& worker_out, int& wake_out, int& wake_read_out) {
  auto state = open_state(device, params, direction);
  if (!state) return std::unexpected(state.error());
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec: a child process that the host spawns must not inherit a stream's pipe.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return open_backend(std::string(kWakePipeText) + ": " + std::strerror(errno));
  // Only the worker reads, and only after poll said so or after a stop was asked.
  fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  WorkerContext<DataCallback> ctx(*state, pipe_fds[0], std::move(data), std::move(error));
  const bool started = Thread::start(worker_out, [ctx = std::move(ctx), body]() mutable {
    body(ctx);
    ctx.end();
  });
  if (!started) {
    // The body, and with it the callbacks, was released by the failed start.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return open_backend(std::string(kWorkerThreadText));
  }
  state_out = std::move(*state);
  wake_out = pipe_fds[1];
  wake_read_out = pipe_fds[0];
  return {};
}

}  // namespace

AudioStream::AudioStream(AudioStream&& other) noexcept
    : state_(std::move(other.state_)),
      worker_(std::move(other.worker_)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      wake_read_fd_(std::exchange(other.wake_read_fd_, -1)) {}

AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    worker_ = std::move(other.worker_);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    wake_read_fd_ = std::exchange(other.wake_read_fd_, -1);
  }
  return *this;
}

AudioStream::~AudioStream() { release(); }

uint32_t AudioStream::period_frames() const { return state_ ? state_->period_frames : 0; }

void AudioStream::release() {
  if (state_) {
    state_->stopping.store(true, std::memory_order_relaxed);
    if (wake_fd_ >= 0) {
      const uint64_t value = 1;
      while (write(wake_fd_, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    worker_.join();
    state_.reset();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (wake_read_fd_ >= 0) close(wake_read_fd_);
  wake_fd_ = -1;
  wake_read_fd_ = -1;
}

std::expected<AudioStream, AudioStreamOpenError> open_input_stream(const AudioDevice& device,
                                                                   const StreamParams& params,
                                                                   InputDataCallback data_callback,
                                                                   StreamErrorCallback error_callback) {
  AudioStream stream;
  auto opened = open_stream<InputDataCallback>(device, params, StreamDirection::Capture, std::move(data_callback),
                                               std::move(error_callback), &run_capture_stream_worker, stream.state_,
                                               stream.worker_, stream.wake_fd_, stream.wake_read_fd_);
  if (!opened) return std::unexpected(opened.error());
  return stream;
}

std::expected<AudioStream, AudioStreamOpenError> open_output_stream(const AudioDevice& device,
                                                                    const StreamParams& params,
                                                                    OutputFillCallback fill_callback,
                                                                    StreamErrorCallback error_callback) {
  AudioStream stream;
  auto opened = open_stream<OutputFillCallback>(device, params, StreamDirection::Playback, std::move(fill_callback),
                                                std::move(error_callback), &run_output_stream_worker, stream.state_,
                                                stream.worker_, stream.wake_fd_, stream.wake_read_fd_);
  if (!opened) return std::unexpected(opened.error());
  return stream;
}

void play_audio_stream(AudioStream& stream) {
  if (!stream.state_) return;
  snd_pcm_pause(stream.state_->pcm.get(), 0);
}

void release_audio_stream(AudioStream&& stream) { stream.release(); }

}  // namespace kelvra::alsa
