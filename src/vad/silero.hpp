// Placeholder for the Silero detector: the interface that option resolution builds on. The real
// detector (runtime start-up, session, window step) replaces this file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "errors.hpp"

namespace kelvra::vad {

struct SileroOptions {
  std::string model_path;
  std::optional<std::string> runtime_library_path;
  uint32_t sample_rate = 0;
  float threshold = 0.5f;
};

// One speech detector; move-only, owned by one thread at a time.
class SileroVad {
 public:
  SileroVad(SileroVad&&) noexcept = default;
  SileroVad& operator=(SileroVad&&) noexcept = default;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // The window step: largest probability of the windows this call completed, 0.0 when none.
  std::expected<float, AudioError> process_samples(std::span<const float> samples);

 private:
  SileroVad() = default;
  friend std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options);
};

std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options);

}  // namespace kelvra::vad
