// Option resolution and device selection: turns the options records into everything a bridge
// needs before it opens a stream. Keeps no state and caches nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "alsa/host.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "vad/silero.hpp"

namespace kelvra {

namespace selector {
struct Default {};
struct Index { uint64_t index; };
struct Name { std::string query; };
struct Id { std::string id; };
}  // namespace selector
using DeviceSelector = std::variant<selector::Default, selector::Index, selector::Name, selector::Id>;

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

std::expected<DeviceSelector, NapiError> parse_device_selector(const std::optional<JsonValue>& value);

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_input_devices(const alsa::AudioHost& host);
std::expected<std::vector<alsa::AudioDevice>, AudioError> list_output_devices(const alsa::AudioHost& host);

NapiError make_model_path_required_error();

}  // namespace kelvra
