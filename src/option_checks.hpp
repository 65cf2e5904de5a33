// The bounds and defaults of the options, and the checks both resolutions make in their fixed
// order. Only the first failure is reported, and every check comes before any device is looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "device_select.hpp"
#include "errors.hpp"
#include "options.hpp"

namespace kelvra {

inline constexpr uint32_t kDefaultSampleRate = 16000;
inline constexpr uint32_t kDefaultChannels = 1;
inline constexpr uint32_t kDefaultFramesPerBuffer = 1600;

struct CheckedOptions {
  SampleFormat format;
  DeviceSelector selector;
  uint32_t sample_rate;
  uint16_t channels;
};

// `format`, then `device`, then the sample rate, then the channel count (absent ones defaulted).
std::expected<CheckedOptions, NapiError> check_common_options(const std::optional<std::string>& format,
                                                              const std::optional<JsonValue>& device,
                                                              std::optional<uint32_t> sample_rate,
                                                              std::optional<uint32_t> channels);

// Capture only, checked after the common options.
std::expected<uint32_t, NapiError> check_frames_per_buffer(std::optional<uint32_t> frames_per_buffer);

NapiError make_model_path_required_error();

}  // namespace kelvra
