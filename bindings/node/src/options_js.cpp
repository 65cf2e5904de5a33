#include "options_js.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "js_read.hpp"
#include "json_value.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

using kelvra::JsonValue;

// The error-context step: the failing field's suffix (" on KelvraOptions.sampleRate"), status kept.
NapiError annotate(NapiError error, std::string_view record, std::string_view key) {
  error.message += " on ";
  error.message += record;
  error.message += '.';
  error.message += key;
  return error;
}

// One field of `record`: read the property and convert it when present. Gives the field's annotated
// error, if any.
template <typename T, typename Convert>
std::optional<NapiError> read_field(std::optional<T>& slot, napi_env env, napi_value object, std::string_view record,
                                    std::string_view key, Convert convert) {
  auto value = read_property(env, object, key);
  if (!value) return annotate(std::move(value.error()), record, key);
  if (!*value) return std::nullopt;
  auto converted = convert(env, **value);
  if (!converted) return annotate(std::move(converted.error()), record, key);
  slot = std::move(*converted);
  return std::nullopt;
}

std::optional<NapiError> read_device_field(std::optional<JsonValue>& slot, napi_env env, napi_value object,
                                           std::string_view record) {
  auto device = read_device_option(env, object);
  if (!device) return annotate(std::move(device.error()), record, "device");
  slot = std::move(*device);
  return std::nullopt;
}

// The fields both records have, in two runs around the capture record's framesPerBuffer, so that
// the getters run in the order of each record's fields. Each step runs only while no earlier field
// has failed: a later getter never runs after a failure.
template <typename Options>
std::optional<NapiError> read_shape_fields(Options& o, napi_env env, napi_value value, std::string_view record) {
  auto error = read_field(o.sample_rate, env, value, record, "sampleRate", to_uint32);
  if (!error) error = read_field(o.channels, env, value, record, "channels", to_uint32);
  return error;
}

template <typename Options>
std::optional<NapiError> read_format_and_device(Options& o, napi_env env, napi_value value, std::string_view record) {
  auto error = read_field(o.format, env, value, record, "format", to_text);
  if (!error) error = read_device_field(o.device, env, value, record);
  return error;
}

// Classifies the options value; `undefined` and `null` mean no record at all.
std::expected<bool, NapiError> has_record(napi_env env, napi_value value, std::string_view record) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi().napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to convert napi value into std::optional<" + std::string(record) + ">");
  }
  return type != napi_undefined && type != napi_null;
}

// No record for `undefined` and `null`; otherwise the record's fields, read by `read_fields`.
template <typename Options, typename ReadFields>
std::expected<std::optional<Options>, NapiError> read_record(napi_env env, napi_value value, std::string_view record,
                                                             ReadFields read_fields) {
  auto present = has_record(env, value, record);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<Options>{};
  Options o;
  if (std::optional<NapiError> error = read_fields(o, record)) return std::unexpected(std::move(*error));
  return std::optional<Options>{std::move(o)};
}

}  // namespace

std::expected<std::optional<kelvra::JsonValue>, NapiError> read_device_option(napi_env env, napi_value options) {
  auto value = read_property(env, options, "device");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<JsonValue>{};
  auto converted = js_to_json(env, **value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<JsonValue>{std::move(*converted)};
}

std::expected<std::optional<kelvra::KelvraOptions>, NapiError> read_capture_options(napi_env env, napi_value value) {
  return read_record<kelvra::KelvraOptions>(env, value, "KelvraOptions", [&](kelvra::KelvraOptions& o, auto record) {
    auto error = read_shape_fields(o, env, value, record);
    if (!error) error = read_field(o.frames_per_buffer, env, value, record, "framesPerBuffer", to_uint32);
    if (!error) error = read_format_and_device(o, env, value, record);
    if (!error) error = read_field(o.vad_mode, env, value, record, "vadMode", to_text);
    if (!error) error = read_field(o.model_path, env, value, record, "modelPath", to_text);
    if (!error) error = read_field(o.ort_library_path, env, value, record, "ortLibraryPath", to_text);
    return error;
  });
}

std::expected<std::optional<kelvra::KelvraOutputOptions>, NapiError> read_output_options(napi_env env,
                                                                                         napi_value value) {
  return read_record<kelvra::KelvraOutputOptions>(
      env, value, "KelvraOutputOptions", [&](kelvra::KelvraOutputOptions& o, auto record) {
        auto error = read_shape_fields(o, env, value, record);
        if (!error) error = read_format_and_device(o, env, value, record);
        return error;
      });
}

}  // namespace kelvra_node
