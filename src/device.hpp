// Option resolution: turns the options records into everything a bridge needs before it opens a
// stream (checked options, the chosen device and, for capture, the speech detector). The checks are
// in option_checks, the selection in device_select, the lists in device_list. Keeps no state and
// caches nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "alsa/host.hpp"
#include "device_select.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "vad/silero.hpp"

namespace kelvra {

struct CaptureConfig {
  DeviceSelector selector;
  uint32_t sample_rate = 16000;
  uint32_t frames_per_buffer = 1600;
  uint16_t channels = 1;
  alsa::AudioDevice device;
};

struct CaptureSetup {
  CaptureConfig config;
  std::optional<vad::SileroVad> detector;
  uint32_t frames_per_buffer = 1600;
  uint16_t channels = 1;
  SampleFormat format = SampleFormat::Int16;
};

struct OutputConfig {
  DeviceSelector selector;
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
  alsa::AudioDevice device;
};

struct OutputSetup {
  OutputConfig config;
  SampleFormat format = SampleFormat::Int16;
};

// An absent record (no options, undefined or null) means all defaults.
std::expected<CaptureSetup, NapiError> resolve_capture_config(std::optional<KelvraOptions> options);
std::expected<OutputSetup, NapiError> resolve_output_config(std::optional<KelvraOutputOptions> options);


}  // namespace kelvra
