// The native options records that the binding reads from JavaScript and option resolution consumes.
// Reading gives values their native types only; defaults and bounds are applied by resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvra {

// The PCM encoding chosen by `format`.
enum class SampleFormat : uint8_t { Int16 = 0, Float32 = 1 };

// The JSON-like value of the `device` option: null, boolean, number (unsigned 64-bit for
// non-negative integers, signed 64-bit for negative ones, double otherwise), string, array, object.
using JsonValue = nlohmann::json;

// Options of `new KelvraBridge(options)`; every field optional, held in reading order.
struct KelvraOptions {
  std::optional<uint32_t> sample_rate;
  std::optional<uint32_t> channels;
  std::optional<uint32_t> frames_per_buffer;
  std::optional<std::string> format;
  std::optional<JsonValue> device;
  std::optional<std::string> vad_mode;
  std::optional<std::string> model_path;
  std::optional<std::string> ort_library_path;
};

// Whether the options ask for a speech detector: only a `vadMode` that is exactly "silero" does;
// any other mode, letter case included, and no mode at all mean none.
inline bool asks_for_silero(const KelvraOptions& options) {
  return options.vad_mode && *options.vad_mode == "silero";
}

// Options of `new KelvraOutputBridge(options)`.
struct KelvraOutputOptions {
  std::optional<uint32_t> sample_rate;
  std::optional<uint32_t> channels;
  std::optional<std::string> format;
  std::optional<JsonValue> device;
};

}  // namespace kelvra
