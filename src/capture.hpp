// The native state behind one KelvraBridge and the capture session it runs. The state lives on the
// JavaScript thread, owned by its JavaScript object; the stream layer's input worker and the
// capture worker reach only the shared flags, the probability cell and the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "alsa/stream.hpp"
#include "capture_worker.hpp"
#include "channel.hpp"
#include "device.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "thread.hpp"
#include "vad/silero.hpp"

namespace kelvra {

// A running capture session: present from start() to stop(). Members are released bottom up, so
// the stream (and with it the channel's only sender) goes before the receiver and the flag.
struct CaptureSession {
  // Never read: it keeps sends from failing while the session exists.
  CaptureReceiver receiver;
  SharedFlag callback_active;
  struct LockedStream {
    // Taken only by stop(), around taking the stream out and releasing it.
    std::mutex mutex;
    std::optional<alsa::AudioStream> stream;
  };
  std::unique_ptr<LockedStream> input;
};

// What the input stream's data callback owns; it lives in the stream layer's input worker. The
// flag reference goes before the sender.
struct CaptureCallbackState {
  CaptureSender sender;
  SharedFlag callback_active;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Where the capture worker hands period buffers back; made with the first period.
  std::shared_ptr<PeriodPool> pool;
};

struct CaptureBridgeState {
  CaptureConfig config;
  std::optional<CaptureSession> session;
  // Held until the first successful start() moves it into the capture worker; it never comes back.
  std::optional<vad::SileroVad> detector;
  // Set by start(), cleared by stop(); read by isOpen and by the capture worker.
  SharedFlag running;
  // The last speech probability, written only by the capture worker.
  ProbabilityCell probability;
  std::optional<Thread> worker;
  uint32_t frames_per_buffer = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Int16;
};

// What must run on the JavaScript thread before capture options are resolved on another thread
// (openAsync): with vadMode "silero", the speech runtime's environment default is set here, since
// a start-up off the JavaScript thread must not write the process environment.
void prepare_capture_resolution(const std::optional<KelvraOptions>& options);

// A new, idle bridge: running flag false, probability 0.0, no session, no worker.
CaptureBridgeState new_capture_bridge_state(CaptureSetup setup);

// Releases everything the bridge still holds. A running session's stream is released (which ends
// the stream layer's worker and drops the channel's sender); the capture worker is detached, not
// joined, and ends by itself after what is queued. The running flag is left as it is.
void drop_capture_bridge_state(CaptureBridgeState state);

// The first half of start(): the session with its input stream open and running, and the receiving
// end the capture worker will read. Dropping it releases the stream again.
struct PreparedCapture {
  CaptureSession session;
  CaptureReceiver worker_receiver;
};

// Fails with AlreadyRunning while the running flag is set, and with StreamOpenFailed when the input
// stream cannot be opened; the bridge is unchanged either way.
std::expected<PreparedCapture, AudioError> open_capture_session(const CaptureBridgeState& state);

// The second half of start(): sets the running flag, moves the detector into a new capture worker
// posting to `sink`, starts its thread and stores the session and the thread. False when the
// thread cannot be started: the bridge is then idle again with its detector, the stream released.
bool begin_capture(CaptureBridgeState& state, PreparedCapture prepared, std::shared_ptr<CaptureSink> sink);

// stop(): clears the running flag, silences the session, releases its stream, drops the session,
// then joins the capture worker. Does nothing more on a bridge that is not running.
void stop_capture(CaptureBridgeState& state);

// isOpen: the running flag.
bool capture_is_open(const CaptureBridgeState& state);

// vadProbability: the last speech probability the capture worker stored (0.0 before any).
float capture_probability(const CaptureBridgeState& state);

// The input stream's data callback: copies the period onto the capture channel unless the session
// has been silenced. Running out of memory silences it (silence_capture_out_of_memory).
void forward_capture_period(CaptureCallbackState& state, std::span<const float> samples,
                            const alsa::InputCallbackInfo& info);

// The input stream's error callback: one line on standard error, then the session is silenced.
// When the line cannot be made, the session is silenced by silence_capture_out_of_memory, which
// writes kCaptureOutOfMemoryLine unless the session was silenced already.
void handle_capture_error(const SharedFlag& callback_active, const alsa::AudioStreamError& error);

}  // namespace kelvra
