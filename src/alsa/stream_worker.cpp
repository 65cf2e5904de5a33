// The two stream workers: each waits in poll for a whole period (or the wake pipe), then reads it
// and hands it on (capture) or has it filled and writes it (playback). The PCM is read or written
// only once snd_pcm_avail reports a whole period, so no ALSA call here waits; the one place a
// worker blocks is its poll on the PCM's descriptors and the wake pipe.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "alsa/stream_state.hpp"

namespace kelvra::alsa {

std::string short_write_text(uint64_t expected, int64_t written) {
  return "unexpected number of frames written: expected " + std::to_string(expected) + ", result " +
         std::to_string(written) + " (this should never happen)";
}

namespace {

AudioStreamError stream_backend(std::string description) {
  return AudioStreamError(stream_error::Backend{std::move(description)});
}
AudioStreamError stream_alsa_failed(const char* function, int err) {
  return stream_backend(alsa_call_text(function, err));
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
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;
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
    // Remembering takes memory. Without it the error is still reported: a repeated line is better
    // than a fault nobody hears of, and the callbacks cope with running out of memory themselves.
    try {
      std::string message = e.message();
      if (std::ranges::find(reported, message) != reported.end()) return;
      // Bounded for a device that keeps finding new errors; the oldest is forgotten first.
      if (reported.size() == kRememberedErrors) reported.erase(reported.begin());
      reported.push_back(std::move(message));
    } catch (...) {
    }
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
  if (allocate_into(setup.status, snd_pcm_status_malloc) < 0) return std::nullopt;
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

// Binds the worker loop of a direction to its callbacks; the loop runs on the worker thread.
template <typename DataCallback, void (*Run)(WorkerContext<DataCallback>&)>
StreamWorker bind_worker(DataCallback data, StreamErrorCallback error) {
  return [data = std::move(data), error = std::move(error)](std::shared_ptr<AudioStreamState> state,
                                                            int wake_read_fd) mutable {
    WorkerContext<DataCallback> ctx(std::move(state), wake_read_fd, std::move(data), std::move(error));
    Run(ctx);
    ctx.end();
  };
}

}  // namespace

StreamWorker capture_stream_worker(InputDataCallback data, StreamErrorCallback error) {
  return bind_worker<InputDataCallback, &run_capture_stream_worker>(std::move(data), std::move(error));
}

StreamWorker playback_stream_worker(OutputFillCallback fill, StreamErrorCallback error) {
  return bind_worker<OutputFillCallback, &run_output_stream_worker>(std::move(fill), std::move(error));
}

}  // namespace kelvra::alsa
