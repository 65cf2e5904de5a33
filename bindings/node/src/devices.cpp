// The static devices() of both classes: the input or output list as plain objects. Neither reads
// its call information: arguments and `this` are ignored.
#include <array>
#include <string>

#include "bridges.hpp"
#include "device_list.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

// Converts one device entry into a plain object. channels_key names the channel-count property, so
// the same builder serves both input and output lists. The first value that fails to convert ends
// the call and returns that error.
std::expected<napi_value, NapiError> device_info_to_js(napi_env env, const kelvra::DeviceInfo& info,
                                                       const char* channels_key) {
  // Lists are far shorter than 2^32 entries, so the index always fits the 32-bit number.
  auto index = js_uint32(env, static_cast<uint32_t>(info.index));
  if (!index) return std::unexpected(std::move(index.error()));
  auto name = js_string(env, info.name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto id = js_string(env, info.id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto channels = js_uint32(env, info.channels);
  if (!channels) return std::unexpected(std::move(channels.error()));
  auto rate = js_uint32(env, info.default_sample_rate);
  if (!rate) return std::unexpected(std::move(rate.error()));
  auto is_default = js_bool(env, info.is_default);
  if (!is_default) return std::unexpected(std::move(is_default.error()));
  // The object is built only after all six values have converted, so a failure never leaves a
  // half-filled object.
  const std::array<DataProperty, 6> properties{{
      {"index", *index},
      {"name", *name},
      {"id", *id},
      {channels_key, *channels},
      {"defaultSampleRate", *rate},
      {"isDefault", *is_default},
  }};
  return js_plain_object(env, properties);
}

// Asks the device layer for every device in one direction; a failed enumeration becomes a
// JavaScript error through audio_error_to_js_error.
std::expected<napi_value, NapiError> device_list_to_js(napi_env env, kelvra::alsa::StreamDirection direction,
                                                       const char* channels_key) {
  auto infos = kelvra::list_device_infos(direction);
  if (!infos) return std::unexpected(kelvra::audio_error_to_js_error(std::move(infos.error())));

  napi_value array = nullptr;
  // The array gets its final length up front and is then filled by index. A failed element ends
  // the whole list, so callers get an error, never a partial array.
  napi_status status = napi().napi_create_array_with_length(env, infos->size(), &array);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to create napi Array"));
  for (size_t i = 0; i < infos->size(); ++i) {
    auto object = device_info_to_js(env, (*infos)[i], channels_key);
    if (!object) return std::unexpected(std::move(object.error()));
    status = napi().napi_set_element(env, array, static_cast<uint32_t>(i), *object);
    if (status != napi_ok) {
      // The index in the message points to the entry that failed, for example `Failed to set
      // element with index `2``.
      return std::unexpected(napi_call_error(status, "Failed to set element with index `" + std::to_string(i) + "`"));
    }
  }
  return array;
}

// On failure the error is thrown and nullptr is returned; otherwise the filled array is returned.
napi_value devices(napi_env env, kelvra::alsa::StreamDirection direction, const char* channels_key) {
  return value_or_throw(env, device_list_to_js(env, direction, channels_key));
}

}  // namespace

napi_value capture_devices(napi_env env, napi_callback_info /*info*/) {
  // Input devices report their channel count as maxInputChannels; output_devices below uses
  // maxOutputChannels.
  return devices(env, kelvra::alsa::StreamDirection::Capture, "maxInputChannels");
}

napi_value output_devices(napi_env env, napi_callback_info /*info*/) {
  return devices(env, kelvra::alsa::StreamDirection::Playback, "maxOutputChannels");
}

}  // namespace kelvra_node
