// The native state behind one KelvraBridge. It lives on the JavaScript thread, owned by its
// JavaScript object; the capture worker reaches only the shared running flag and probability cell.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "device.hpp"
#include "options.hpp"
#include "vad/silero.hpp"

namespace kelvra {

// A running capture stream: present from start() to stop(). Its members arrive with the stream.
struct CaptureSession {};

struct CaptureBridgeState {
  CaptureConfig config;
  std::optional<CaptureSession> session;
  // Held until the first successful start() moves it into the capture worker; it never comes back.
  std::optional<vad::SileroVad> detector;
  // Written on the JavaScript thread, read by the capture worker.
  std::shared_ptr<std::atomic<bool>> running;
  // The last speech probability: a 32-bit float kept as its bits.
  std::shared_ptr<std::atomic<uint32_t>> probability;
  std::optional<std::thread> worker;
  uint32_t frames_per_buffer = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Int16;
};

// A new, idle bridge: running flag false, probability 0.0, no session, no worker.
CaptureBridgeState new_capture_bridge_state(CaptureSetup setup);

// Releases everything the bridge still holds. A running session's stream is released (which ends
// the stream layer's worker); the capture worker is detached, not joined, and ends by itself.
void drop_capture_bridge_state(CaptureBridgeState state);

}  // namespace kelvra
