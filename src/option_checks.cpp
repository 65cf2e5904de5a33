/*
 * Checks the options both bridges share, and capture's buffer size, in a fixed order, returning
 * the first failure as a NapiError. Each range check applies the default first, so an absent
 * option is tested as its default value. Failures pass through audio_error_to_js_error, giving the
 * texts and status that errors.cpp defines.
 */
#include "option_checks.hpp"

#include <utility>

namespace kelvra {

namespace {

// These bounds match the ranges quoted in the AudioError messages; changing one without the other
// leaves those texts wrong.
constexpr uint32_t kMinSampleRate = 1000;
constexpr uint32_t kMaxSampleRate = 384000;
constexpr uint32_t kMinChannels = 1;
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kMinFramesPerBuffer = 64;
constexpr uint32_t kMaxFramesPerBuffer = 65536;

std::unexpected<NapiError> fail(AudioError error) { return std::unexpected(audio_error_to_js_error(std::move(error))); }

std::expected<SampleFormat, NapiError> parse_format(const std::optional<std::string>& format) {
  // Only the exact lowercase texts are accepted, so "Int16" or "FLOAT32" fail with InvalidFormat.
  if (!format || *format == "int16") return SampleFormat::Int16;
  if (*format == "float32") return SampleFormat::Float32;
  // Built directly, with exactly the text and status that InvalidFormat would give.
  return std::unexpected(NapiError::invalid_arg(AudioError(audio_error::InvalidFormat{}).message()));
}

}  // namespace

std::expected<CheckedOptions, NapiError> check_common_options(const std::optional<std::string>& format,
                                                              const std::optional<JsonValue>& device,
                                                              std::optional<uint32_t> sample_rate_option,
                                                              std::optional<uint32_t> channels_option) {
  auto parsed_format = parse_format(format);
  if (!parsed_format) return std::unexpected(std::move(parsed_format.error()));
  // The format is checked before the device, so a bad format is reported even when the device
  // option is invalid too.
  auto selector = parse_device_selector(device);
  if (!selector) return std::unexpected(std::move(selector.error()));
  const uint32_t sample_rate = sample_rate_option.value_or(kDefaultSampleRate);
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return fail(audio_error::InvalidSampleRate{});
  // Judged on the whole 32-bit value: 65537 must not slip through as 1 once narrowed.
  const uint32_t channels = channels_option.value_or(kDefaultChannels);
  if (channels < kMinChannels || channels > kMaxChannels) return fail(audio_error::InvalidChannels{});
  // The cast cannot lose bits, because channels was just bounded to 1 to 32.
  return CheckedOptions{*parsed_format, std::move(*selector), sample_rate, static_cast<uint16_t>(channels)};
}

std::expected<uint32_t, NapiError> check_frames_per_buffer(std::optional<uint32_t> frames_per_buffer_option) {
  // With the option absent the default of 1600 is used, which lies inside the 64 to 65536 range.
  const uint32_t frames_per_buffer = frames_per_buffer_option.value_or(kDefaultFramesPerBuffer);
  if (frames_per_buffer < kMinFramesPerBuffer || frames_per_buffer > kMaxFramesPerBuffer) {
    return fail(audio_error::InvalidFramesPerBuffer{});
  }
  return frames_per_buffer;
}

NapiError make_model_path_required_error() {
  return NapiError::invalid_arg("modelPath is required when vadMode is 'silero'");
}

}  // namespace kelvra
