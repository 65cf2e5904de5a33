#include "vad/silero.hpp"

namespace kelvra::vad {

// Placeholder until the ONNX Runtime detector lands: parameters are checked, nothing is loaded.
std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options) {
  if (options.sample_rate != 8000 && options.sample_rate != 16000) {
    return std::unexpected(AudioError(audio_error::UnsupportedVadSampleRate{options.sample_rate}));
  }
  if (!(options.threshold >= 0.0f && options.threshold <= 1.0f)) {
    return std::unexpected(AudioError(audio_error::InvalidVadThreshold{options.threshold}));
  }
  return std::unexpected(AudioError(audio_error::RuntimeInitFailed{OrtError{"speech detection is not built yet"}}));
}

std::expected<float, AudioError> SileroVad::process_samples(std::span<const float>) { return 0.0f; }

}  // namespace kelvra::vad
