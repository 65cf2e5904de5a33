#include "capture.hpp"

#include <bit>
#include <utility>

namespace kelvra {

CaptureBridgeState new_capture_bridge_state(CaptureSetup setup) {
  CaptureBridgeState state;
  state.config = std::move(setup.config);
  state.detector = std::move(setup.detector);
  state.frames_per_buffer = setup.frames_per_buffer;
  state.channels = setup.channels;
  state.format = setup.format;
  state.running = std::make_shared<std::atomic<bool>>(false);
  state.probability = std::make_shared<std::atomic<uint32_t>>(std::bit_cast<uint32_t>(0.0f));
  return state;
}

void drop_capture_bridge_state(CaptureBridgeState state) {
  // The order matters once streams exist: the session's stream must be gone (and with it the
  // channel's only sender) before the worker is left to finish on its own.
  { CaptureConfig config = std::move(state.config); }
  state.session.reset();
  state.running.reset();
  if (state.worker) {
    if (state.worker->joinable()) state.worker->detach();
    state.worker.reset();
  }
  state.detector.reset();
  state.probability.reset();
}

}  // namespace kelvra
