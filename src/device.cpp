#include "device.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <utility>

namespace kelvra {

namespace {

constexpr uint32_t kMinSampleRate = 1000;
constexpr uint32_t kMaxSampleRate = 384000;
constexpr uint32_t kMinChannels = 1;
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kMinFramesPerBuffer = 64;
constexpr uint32_t kMaxFramesPerBuffer = 65536;
constexpr uint32_t kDefaultSampleRate = 16000;
constexpr uint32_t kDefaultChannels = 1;
constexpr uint32_t kDefaultFramesPerBuffer = 1600;
constexpr float kSileroThreshold = 0.5f;

enum class Direction { Input, Output };

std::unexpected<NapiError> fail(AudioError error) { return std::unexpected(audio_error_to_js_error(std::move(error))); }

std::expected<SampleFormat, NapiError> parse_format(const std::optional<std::string>& format) {
  if (!format || *format == "int16") return SampleFormat::Int16;
  if (*format == "float32") return SampleFormat::Float32;
  // Built directly, with exactly the text and status that InvalidFormat would give.
  return std::unexpected(NapiError::invalid_arg(AudioError(audio_error::InvalidFormat{}).message()));
}

// The full Unicode lower-case mapping (Final_Sigma and one-to-many mappings included) in the root
// locale, so the result never depends on the machine's locale. Invalid UTF-8 cannot reach here (every
// query comes from a JavaScript string and every name from validated ALSA text), but a stray byte
// becomes U+FFFD rather than failing the lookup.
std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string lower(static_cast<size_t>(lower_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

AudioError no_match(Direction direction, std::string query) {
  if (direction == Direction::Input) return audio_error::NoMatchingMicrophone{std::move(query)};
  return audio_error::NoMatchingSpeaker{std::move(query)};
}

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_devices(const alsa::AudioHost& host,
                                                                      Direction direction) {
  return direction == Direction::Input ? list_input_devices(host) : list_output_devices(host);
}

struct DeviceMatch {
  std::string name;
  uint64_t position;
  alsa::AudioDevice device;
};

std::expected<alsa::AudioDevice, AudioError> select_by_name(std::vector<alsa::AudioDevice> devices,
                                                            const std::string& query, Direction direction) {
  const std::string needle = lower_case(query);
  std::vector<DeviceMatch> matches;
  for (size_t position = 0; position < devices.size(); ++position) {
    std::string name = alsa::audio_device_name(devices[position]).value_or(std::string());
    if (lower_case(name).find(needle) != std::string::npos) {
      matches.push_back(DeviceMatch{std::move(name), position, std::move(devices[position])});
    }
  }
  devices.clear();  // every device that did not match goes now

  if (matches.empty()) return std::unexpected(no_match(direction, query));
  if (matches.size() == 1) return std::move(matches.front().device);

  std::string detail;
  for (const auto& match : matches) {
    if (!detail.empty()) detail += '\n';
    detail += "  [" + std::to_string(match.position) + "] " + match.name;
  }
  detail += "\nUse a more specific name or pass the device index directly.";
  return std::unexpected(AudioError(audio_error::AmbiguousDevice{query, std::move(detail)}));
}

std::expected<alsa::AudioDevice, AudioError> select_device(const alsa::AudioHost& host,
                                                           const DeviceSelector& selector, Direction direction) {
  if (std::holds_alternative<selector::Default>(selector)) {
    // The stream layer's own default PCM: no list is built, no direction checked.
    auto device = alsa::default_audio_device(host);
    if (!device) {
      if (direction == Direction::Input) return std::unexpected(AudioError(audio_error::NoMicrophone{}));
      return std::unexpected(AudioError(audio_error::NoSpeaker{}));
    }
    return std::move(*device);
  }

  auto devices = list_devices(host, direction);
  if (!devices) return std::unexpected(std::move(devices.error()));

  if (const auto* index = std::get_if<selector::Index>(&selector)) {
    if (index->index >= devices->size()) return std::unexpected(AudioError(audio_error::DeviceIndexOutOfRange{}));
    return std::move((*devices)[static_cast<size_t>(index->index)]);
  }
  if (const auto* name = std::get_if<selector::Name>(&selector)) {
    return select_by_name(std::move(*devices), name->query, direction);
  }
  const auto& id = std::get<selector::Id>(selector).id;
  const std::string prefix = std::string(alsa::audio_host_id()) + ":";
  for (auto& device : *devices) {
    if (prefix + device.pcm_name == id) return std::move(device);
  }
  return std::unexpected(no_match(direction, id));
}

// Steps shared by both resolutions: the option checks in their fixed order. Only the first failure
// is reported, and every one of them comes before any device is looked at.
struct CheckedOptions {
  SampleFormat format;
  DeviceSelector selector;
  uint32_t sample_rate;
  uint16_t channels;
};

std::expected<CheckedOptions, NapiError> check_common(const std::optional<std::string>& format,
                                                      const std::optional<JsonValue>& device,
                                                      uint32_t sample_rate, uint32_t channels) {
  auto parsed_format = parse_format(format);
  if (!parsed_format) return std::unexpected(std::move(parsed_format.error()));
  auto selector = parse_device_selector(device);
  if (!selector) return std::unexpected(std::move(selector.error()));
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return fail(audio_error::InvalidSampleRate{});
  // Judged on the whole 32-bit value: 65537 must not slip through as 1 once narrowed.
  if (channels < kMinChannels || channels > kMaxChannels) return fail(audio_error::InvalidChannels{});
  return CheckedOptions{*parsed_format, std::move(*selector), sample_rate, static_cast<uint16_t>(channels)};
}

std::expected<alsa::AudioDevice, NapiError> find_device(const DeviceSelector& selector, Direction direction) {
  // The host lives for the selection only; the chosen device keeps its own context reference.
  auto host = alsa::default_audio_host();
  if (!host) return fail(std::move(host.error()));
  auto device = select_device(*host, selector, direction);
  if (!device) return fail(std::move(device.error()));
  return std::move(*device);
}

}  // namespace

std::expected<DeviceSelector, NapiError> parse_device_selector(const std::optional<JsonValue>& value) {
  if (!value || value->is_null()) return selector::Default{};
  if (value->is_number_unsigned()) return selector::Index{value->get<uint64_t>()};
  if (value->is_number_integer()) {
    auto signed_value = value->get<int64_t>();
    if (signed_value >= 0) return selector::Index{static_cast<uint64_t>(signed_value)};
  }
  if (value->is_number()) return std::unexpected(NapiError::invalid_arg("device index must be a non-negative integer"));
  if (value->is_string()) return selector::Name{value->get<std::string>()};
  if (value->is_object()) {
    auto id = value->find("id");
    if (id == value->end()) {
      return std::unexpected(NapiError::invalid_arg("device object must have an 'id' string property"));
    }
    if (!id->is_string()) return std::unexpected(NapiError::invalid_arg("device.id must be a string"));
    return selector::Id{id->get<std::string>()};
  }
  return std::unexpected(
      NapiError::invalid_arg("device must be a number (index), string (name), or object with 'id' property"));
}

std::expected<CaptureSetup, NapiError> resolve_capture_config(std::optional<KelvraOptions> options) {
  KelvraOptions opts = options ? std::move(*options) : KelvraOptions{};
  auto checked = check_common(opts.format, opts.device, opts.sample_rate.value_or(kDefaultSampleRate),
                              opts.channels.value_or(kDefaultChannels));
  if (!checked) return std::unexpected(std::move(checked.error()));
  const uint32_t frames_per_buffer = opts.frames_per_buffer.value_or(kDefaultFramesPerBuffer);
  if (frames_per_buffer < kMinFramesPerBuffer || frames_per_buffer > kMaxFramesPerBuffer) {
    return fail(audio_error::InvalidFramesPerBuffer{});
  }

  auto device = find_device(checked->selector, Direction::Input);
  if (!device) return std::unexpected(std::move(device.error()));

  CaptureSetup setup;
  setup.config = CaptureConfig{std::move(checked->selector), checked->sample_rate, frames_per_buffer,
                               checked->channels, std::move(*device)};
  setup.frames_per_buffer = frames_per_buffer;
  setup.channels = checked->channels;
  setup.format = checked->format;

  // Only the exact word turns the detector on; any other mode is taken as "no detector".
  if (opts.vad_mode && *opts.vad_mode == "silero") {
    if (!opts.model_path) return std::unexpected(make_model_path_required_error());
    vad::SileroOptions silero{std::move(*opts.model_path), opts.ort_library_path, checked->sample_rate,
                              kSileroThreshold};
    auto detector = vad::new_silero_vad(std::move(silero));
    if (!detector) return fail(std::move(detector.error()));
    setup.detector.emplace(std::move(*detector));
  }
  return setup;
}

std::expected<OutputSetup, NapiError> resolve_output_config(std::optional<KelvraOutputOptions> options) {
  KelvraOutputOptions opts = options ? std::move(*options) : KelvraOutputOptions{};
  auto checked = check_common(opts.format, opts.device, opts.sample_rate.value_or(kDefaultSampleRate),
                              opts.channels.value_or(kDefaultChannels));
  if (!checked) return std::unexpected(std::move(checked.error()));

  auto device = find_device(checked->selector, Direction::Output);
  if (!device) return std::unexpected(std::move(device.error()));

  OutputSetup setup;
  setup.config =
      OutputConfig{std::move(checked->selector), checked->sample_rate, checked->channels, std::move(*device)};
  setup.format = checked->format;
  return setup;
}

namespace {

std::expected<std::vector<alsa::AudioDevice>, AudioError> filtered_devices(const alsa::AudioHost& host,
                                                                          alsa::DeviceDirection wanted) {
  auto all = alsa::enumerate_audio_devices(host);
  if (!all) {
    return std::unexpected(AudioError(audio_error::DeviceEnumerationFailed{
        format_template("A backend-specific error has occurred: {}", {all.error()})}));
  }
  std::vector<alsa::AudioDevice> kept;
  for (auto& device : *all) {
    if (device.direction == wanted || device.direction == alsa::DeviceDirection::Both) {
      kept.push_back(std::move(device));
    }
  }
  return kept;
}

}  // namespace

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_input_devices(const alsa::AudioHost& host) {
  return filtered_devices(host, alsa::DeviceDirection::Input);
}

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_output_devices(const alsa::AudioHost& host) {
  return filtered_devices(host, alsa::DeviceDirection::Output);
}

NapiError make_model_path_required_error() {
  return NapiError::invalid_arg("modelPath is required when vadMode is 'silero'");
}

}  // namespace kelvra
