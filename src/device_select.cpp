/*
 * Parses the device option into a selector and resolves it to one stream-layer device. The default
 * selector asks the host for its default PCM. An index, a name or an id is looked up in the list
 * for the wanted direction: names by case-insensitive substring, ids by exact match. Lookup errors
 * stay AudioError values until find_device turns them into NapiError through fail.
 */
#include "device_select.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <utility>
#include <vector>

#include "device_list.hpp"

namespace kelvra {

namespace {

std::unexpected<NapiError> fail(AudioError error) { return std::unexpected(audio_error_to_js_error(std::move(error))); }

// The full Unicode lower-case mapping (Final_Sigma and one-to-many mappings included) in the root
// locale, so the result never depends on the machine's locale. Invalid UTF-8 cannot reach here (every
// query comes from a JavaScript string and every name from validated ALSA text), but a stray byte
// becomes U+FFFD rather than failing the lookup.
std::string lower_case(std::string_view text) {
  // Empty input returns at once, before any ICU call is made with a zero length.
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  // Each conversion runs twice. The first pass has no buffer, and its U_BUFFER_OVERFLOW_ERROR only
  // reports the needed length; the second call writes into a buffer of that length. Any other
  // failure returns the input unchanged, so matching falls back to the raw bytes.
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  // ICU calls do nothing when the status already holds a failure, so the overflow left by the
  // first pass must be cleared first.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  // The empty locale string selects the root locale. Lowering can change the length, which is why
  // the length is measured again.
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

AudioError no_match(SelectionDirection direction, std::string query) {
  if (direction == SelectionDirection::Input) return audio_error::NoMatchingMicrophone{std::move(query)};
  return audio_error::NoMatchingSpeaker{std::move(query)};
}

struct DeviceMatch {
  std::string name;
  uint64_t position;
  alsa::AudioDevice device;
};

std::expected<alsa::AudioDevice, AudioError> select_by_name(std::vector<alsa::AudioDevice> devices,
                                                            const std::string& query, SelectionDirection direction) {
  // An empty query matches every name, since find of an empty string succeeds at 0. One listed
  // device is then selected; several are reported as ambiguous.
  const std::string needle = lower_case(query);
  std::vector<DeviceMatch> matches;
  for (size_t position = 0; position < devices.size(); ++position) {
    // A device without a name is matched as the empty string, so only an empty query finds it.
    std::string name = alsa::audio_device_name(devices[position]).value_or(std::string());
    if (lower_case(name).find(needle) != std::string::npos) {
      // The recorded position is the index in the filtered list, which is what a numeric selector
      // would need to pick this device.
      matches.push_back(DeviceMatch{std::move(name), position, std::move(devices[position])});
    }
  }
  devices.clear();  // every device that did not match goes now

  if (matches.empty()) return std::unexpected(no_match(direction, query));
  if (matches.size() == 1) return std::move(matches.front().device);

  std::string detail;
  for (const auto& match : matches) {
    if (!detail.empty()) detail += '\n';
    // Each match adds a line such as "  [2] USB Mic", in list order.
    detail += "  [" + std::to_string(match.position) + "] " + match.name;
  }
  detail += "\nUse a more specific name or pass the device index directly.";
  return std::unexpected(AudioError(audio_error::AmbiguousDevice{query, std::move(detail)}));
}

std::expected<alsa::AudioDevice, AudioError> select_device(const alsa::AudioHost& host,
                                                           const DeviceSelector& selector,
                                                           SelectionDirection direction) {
  if (std::holds_alternative<selector::Default>(selector)) {
    // The stream layer's own default PCM: no list is built, no direction checked.
    auto device = alsa::default_audio_device(host);
    if (!device) {
      if (direction == SelectionDirection::Input) return std::unexpected(AudioError(audio_error::NoMicrophone{}));
      return std::unexpected(AudioError(audio_error::NoSpeaker{}));
    }
    return std::move(*device);
  }

  auto devices = direction == SelectionDirection::Input ? list_input_devices(host) : list_output_devices(host);
  if (!devices) return std::unexpected(std::move(devices.error()));

  if (const auto* index = std::get_if<selector::Index>(&selector)) {
    // The index is compared as uint64_t before the cast, so a value beyond size_t cannot wrap onto
    // a valid position.
    if (index->index >= devices->size()) return std::unexpected(AudioError(audio_error::DeviceIndexOutOfRange{}));
    return std::move((*devices)[static_cast<size_t>(index->index)]);
  }
  if (const auto* name = std::get_if<selector::Name>(&selector)) {
    return select_by_name(std::move(*devices), name->query, direction);
  }
  // Reached only for a selector that is none of the above; std::get throws if it is not an Id.
  const auto& id = std::get<selector::Id>(selector).id;
  const std::string prefix = std::string(alsa::audio_host_id()) + ":";
  for (auto& device : *devices) {
    // The id is compared byte for byte with the host id, a colon and the PCM name; the first
    // device in list order wins.
    if (prefix + device.pcm_name == id) return std::move(device);
  }
  return std::unexpected(no_match(direction, id));
}

}  // namespace

std::expected<DeviceSelector, NapiError> parse_device_selector(const std::optional<JsonValue>& value) {
  if (!value || value->is_null()) return selector::Default{};
  // Unsigned integers are indices. A signed integer is an index only when it is not negative, so
  // -1 falls through to the number error, as do fractional values such as 2.5.
  if (value->is_number_unsigned()) return selector::Index{value->get<uint64_t>()};
  if (value->is_number_integer()) {
    auto signed_value = value->get<int64_t>();
    if (signed_value >= 0) return selector::Index{static_cast<uint64_t>(signed_value)};
  }
  if (value->is_number()) return std::unexpected(NapiError::invalid_arg("device index must be a non-negative integer"));
  if (value->is_string()) return selector::Name{value->get<std::string>()};
  if (value->is_object()) {
    // Only the id property is read; any other properties of the object are ignored.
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

std::expected<alsa::AudioDevice, NapiError> find_device(const DeviceSelector& selector, SelectionDirection direction) {
  auto host = alsa::default_audio_host();
  if (!host) return fail(std::move(host.error()));
  auto device = select_device(*host, selector, direction);
  if (!device) return fail(std::move(device.error()));
  return std::move(*device);
}

}  // namespace kelvra
