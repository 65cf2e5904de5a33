#include "capture.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vad/runtime.hpp"

namespace kelvra {

namespace {

// Takes the stream out under the session's lock and releases it: this joins the input worker,
// which drops the channel's only sender as it ends.
void release_session_stream(CaptureSession& session) {
  if (!session.input) return;
  std::lock_guard lock(session.input->mutex);
  std::optional<alsa::AudioStream> stream = std::move(session.input->stream);
  session.input->stream.reset();
  if (stream) alsa::release_audio_stream(std::move(*stream));
}

}  // namespace

void prepare_capture_resolution(const std::optional<KelvraOptions>& options) {
  if (options && asks_for_silero(*options)) {
    vad::disable_runtime_telemetry_ahead_of_start_up();
  }
}

CaptureBridgeState new_capture_bridge_state(CaptureSetup setup) {
  CaptureBridgeState state;
  state.config = std::move(setup.config);
  state.detector = std::move(setup.detector);
  state.frames_per_buffer = setup.frames_per_buffer;
  state.channels = setup.channels;
  state.format = setup.format;
  state.running = new_shared_flag(false);
  state.probability = new_probability_cell();
  return state;
}

void drop_capture_bridge_state(CaptureBridgeState state) {
  { CaptureConfig config = std::move(state.config); }
  // The stream goes first, so the worker left behind finds the channel without a sender and ends.
  if (state.session) {
    release_session_stream(*state.session);
    state.session.reset();
  }
  state.running.reset();
  if (state.worker) {
    state.worker->detach();
    state.worker.reset();
  }
  state.detector.reset();
  state.probability.reset();
}

std::expected<PreparedCapture, AudioError> open_capture_session(const CaptureBridgeState& state) {
  // A silenced session still counts as running: only stop() clears the flag.
  if (state.running->load(std::memory_order_relaxed)) return std::unexpected(AudioError(audio_error::AlreadyRunning{}));

  auto [sender, receiver] = make_channel<AudioChunk>();
  SharedFlag callback_active = new_shared_flag(true);

  CaptureCallbackState callback_state{std::move(sender), callback_active, state.config.sample_rate,
                                      state.config.channels, nullptr};
  alsa::StreamParams params;
  params.sample_rate = state.config.sample_rate;
  params.channels = state.config.channels;
  params.fixed_period_frames = state.frames_per_buffer;

  auto stream = alsa::open_input_stream(
      state.config.device, params,
      [callback = std::move(callback_state)](std::span<const float> samples,
                                             const alsa::InputCallbackInfo& info) mutable {
        forward_capture_period(callback, samples, info);
      },
      [flag = callback_active](const alsa::AudioStreamError& error) { handle_capture_error(flag, error); });
  if (!stream) return std::unexpected(AudioError(audio_error::StreamOpenFailed{stream.error().message()}));
  alsa::play_audio_stream(*stream);

  PreparedCapture prepared;
  prepared.worker_receiver = receiver;
  prepared.session.receiver = std::move(receiver);
  prepared.session.callback_active = std::move(callback_active);
  prepared.session.input = std::make_unique<CaptureSession::LockedStream>();
  prepared.session.input->stream.emplace(std::move(*stream));
  return prepared;
}

bool begin_capture(CaptureBridgeState& state, PreparedCapture prepared, std::shared_ptr<CaptureSink> sink) {
  state.running->store(true, std::memory_order_relaxed);

  // Shared with the thread body so that, should the thread not start, the detector can go back to
  // the bridge instead of being lost with the body.
  auto worker = std::make_shared<CaptureWorker>();
  worker->running = state.running;
  worker->callback_active = prepared.session.callback_active;
  worker->receiver = std::move(prepared.worker_receiver);
  worker->detector = std::move(state.detector);
  state.detector.reset();
  worker->probability = state.probability;
  worker->callback = std::move(sink);
  worker->samples_per_chunk = static_cast<uint64_t>(state.frames_per_buffer) * state.channels;
  worker->format = state.format;

  Thread thread;
  if (!Thread::start(thread, [worker]() mutable { run_capture_worker(std::move(*worker)); })) {
    state.running->store(false, std::memory_order_relaxed);
    state.detector = std::move(worker->detector);
    release_session_stream(prepared.session);
    return false;
  }
  // From here the thread alone touches the worker's fields.
  worker.reset();
  state.session.emplace(std::move(prepared.session));
  state.worker.emplace(std::move(thread));
  return true;
}

void stop_capture(CaptureBridgeState& state) {
  // First, so the capture worker ends at its next look at the flag.
  state.running->store(false, std::memory_order_relaxed);
  if (state.session) {
    state.session->callback_active->store(false, std::memory_order_relaxed);
    release_session_stream(*state.session);
    state.session.reset();
  }
  if (state.worker) {
    Thread worker = std::move(*state.worker);
    state.worker.reset();
    worker.join();
  }
}

bool capture_is_open(const CaptureBridgeState& state) { return state.running->load(std::memory_order_relaxed); }

float capture_probability(const CaptureBridgeState& state) { return load_probability(state.probability); }

void forward_capture_period(CaptureCallbackState& state, std::span<const float> samples,
                            const alsa::InputCallbackInfo& /*info*/) {
  if (!state.callback_active->load(std::memory_order_relaxed)) return;
  try {
    if (!state.pool) state.pool = std::make_shared<PeriodPool>();
    std::vector<float> buffer = state.pool->take();
    buffer.assign(samples.begin(), samples.end());
    AudioChunk chunk{std::move(buffer), state.sample_rate, state.channels, state.pool};
    // Without a receiver the chunk is simply dropped; the session's own receiver prevents that.
    (void)state.sender.send(std::move(chunk));
  } catch (...) {
    // Out of memory on the input worker: this period is lost, and with it the continuity of what
    // the callback receives, as after an overrun; the session is silenced as a stream error would.
    silence_capture_out_of_memory(state.callback_active);
  }
}

void handle_capture_error(const SharedFlag& callback_active, const alsa::AudioStreamError& error) {
  try {
    std::string line = "kelvra: audio stream error: " + error.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // The line itself could not be made: the session is silenced as for any failed allocation,
    // whose one line per session stands in for it.
    silence_capture_out_of_memory(callback_active);
  }
  callback_active->store(false, std::memory_order_relaxed);
}

}  // namespace kelvra
