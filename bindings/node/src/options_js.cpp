#include "options_js.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "js_errors.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

using kelvra::JsonValue;

// Deeper than any real device option; stops a cyclic object from recursing until the stack is gone.
constexpr int kMaxDeviceDepth = 64;

// The most values one conversion reads: the root, every array element and every object member,
// members left out for being undefined included. A real device option is a handful of values; the
// bound is there for objects that share members (no cycle, so the depth bound does not stop them):
// every path is walked, so 40 levels of an object holding one child twice would be 2^40 values.
// Counting what is read, not only what is kept, also bounds the work on shared objects whose keys
// are all undefined. 100,000 values take a fraction of a second to read.
constexpr size_t kMaxDeviceValues = 100000;

// What one conversion has read so far.
struct Walk {
  size_t values = 0;
};

std::unexpected<NapiError> fail(napi_status status, std::string message) {
  return std::unexpected(napi_call_error(status, std::move(message)));
}

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

std::expected<napi_valuetype, NapiError> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi().napi_typeof(env, value, &type);
  if (status != napi_ok) return fail(status, "");
  return type;
}

// The UTF-8 text of a value already known to be a string.
std::expected<std::string, NapiError> raw_utf8(napi_env env, napi_value value, const char* what) {
  size_t length = 0;
  napi_status status = napi().napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return fail(status, std::string("Failed to convert ") + what + " into std::string");
  std::string text(length + 1, '\0');
  size_t copied = 0;
  status = napi().napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied);
  if (status != napi_ok) return fail(status, std::string("Failed to convert ") + what + " into std::string");
  text.resize(copied);
  return text;
}

std::expected<std::string, NapiError> coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  napi_status status = napi().napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) return fail(status, "Failed to coerce to string");
  return raw_utf8(env, text, "coerced napi value");
}

// JSON.stringify through the global JSON object; what it throws (a cyclic object, a throwing
// toJSON) stays pending and is what the caller sees.
std::expected<std::string, NapiError> stringify(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value fn = nullptr;
  napi_value result = nullptr;
  napi_status status = napi().napi_get_global(env, &global);
  if (status != napi_ok) return fail(status, "Failed to get the global object");
  status = napi().napi_get_named_property(env, global, "JSON", &json);
  if (status != napi_ok) return fail(status, "Failed to get property with field `JSON`");
  status = napi().napi_get_named_property(env, json, "stringify", &fn);
  if (status != napi_ok) return fail(status, "Failed to get property with field `stringify`");
  status = napi().napi_call_function(env, json, fn, 1, &value, &result);
  if (status != napi_ok) return fail(status, "Failed to call JSON.stringify");
  // A value whose toJSON gives undefined stringifies to undefined; show it as that word.
  return coerced_text(env, result);
}

// How a value that is not a string is shown in the string-conversion text.
std::expected<std::string, NapiError> describe(napi_env env, napi_value value, napi_valuetype type) {
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: {
      auto text = coerced_text(env, value);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::string(type_name(type)) + " " + *text + " ";
    }
    case napi_object: {
      auto text = stringify(env, value);
      if (!text) return std::unexpected(std::move(text.error()));
      return "Object " + *text;
    }
    case napi_function: {
      napi_value name = nullptr;
      napi_status status = napi().napi_get_named_property(env, value, "name", &name);
      if (status != napi_ok) return fail(status, "Failed to get property with field `name`");
      auto text = coerced_text(env, name);
      if (!text) return std::unexpected(std::move(text.error()));
      return "function " + *text + "(..) ";
    }
    default:
      return std::string(type_name(type));
  }
}

std::expected<std::string, NapiError> to_text(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi().napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    auto type = type_of(env, value);
    if (!type) return std::unexpected(std::move(type.error()));
    auto description = describe(env, value, *type);
    if (!description) return std::unexpected(std::move(description.error()));
    return fail(status, "Failed to convert JavaScript value `" + *description + "` into std::string");
  }
  // Embedded NULs are kept: the length, not the terminator, ends the text.
  std::string text(length + 1, '\0');
  size_t copied = 0;
  status = napi().napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied);
  if (status != napi_ok) {
    auto type = type_of(env, value);
    if (!type) return std::unexpected(std::move(type.error()));
    auto description = describe(env, value, *type);
    if (!description) return std::unexpected(std::move(description.error()));
    return fail(status, "Failed to convert napi `" + *description + "` into std::string");
  }
  text.resize(copied);
  return text;
}

// Node-API's own conversion: fraction dropped, modulo 2^32, NaN and infinities 0.
std::expected<uint32_t, NapiError> to_uint32(napi_env env, napi_value value) {
  uint32_t number = 0;
  napi_status status = napi().napi_get_value_uint32(env, value, &number);
  if (status == napi_ok) return number;
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  return fail(status, "Failed to convert napi value " + std::string(type_name(*type)) + " into uint32_t");
}

// An ordinary property get (inherited keys count, getters run). Absent for `undefined`.
std::expected<std::optional<napi_value>, NapiError> read_property(napi_env env, napi_value object,
                                                                  std::string_view key) {
  napi_value js_key = nullptr;
  napi_status status = napi().napi_create_string_utf8(env, key.data(), key.size(), &js_key);
  if (status != napi_ok) return fail(status, "Failed to create property key with `" + std::string(key) + "`");
  napi_value value = nullptr;
  // A throwing getter fails this with PendingException; its exception is what the caller sees.
  status = napi().napi_get_property(env, object, js_key, &value);
  if (status != napi_ok) return fail(status, "Failed to get property with field `" + std::string(key) + "`");
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>{value};
}

std::unexpected<NapiError> not_representable(std::string what) {
  return std::unexpected(NapiError::invalid_arg(std::move(what) + " cannot be represented as a JSON-like value"));
}

std::expected<JsonValue, NapiError> number_to_json(double x) {
  if (std::isnan(x)) {
    return std::unexpected(NapiError::invalid_arg("JavaScript number NaN cannot be converted to a JSON number"));
  }
  if (std::isinf(x)) {
    const char* shown = x > 0 ? "Infinity" : "-Infinity";
    return std::unexpected(
        NapiError::invalid_arg(std::string("JavaScript number ") + shown + " cannot be converted to a JSON number"));
  }
  if (std::trunc(x) == x) {
    // -0 lands here too and becomes the index 0.
    if (x >= 0 && x <= 4294967295.0) return JsonValue(static_cast<uint64_t>(x));
    if (x >= -2147483648.0 && x <= -1) return JsonValue(static_cast<int64_t>(x));
  }
  return JsonValue(x);
}

std::expected<JsonValue, NapiError> bigint_to_json(napi_env env, napi_value value) {
  uint64_t unsigned_value = 0;
  bool lossless = false;
  napi_status status = napi().napi_get_value_bigint_uint64(env, value, &unsigned_value, &lossless);
  if (status != napi_ok) return fail(status, "Failed to convert napi value BigInt into uint64_t");
  if (lossless) return JsonValue(unsigned_value);
  int64_t signed_value = 0;
  status = napi().napi_get_value_bigint_int64(env, value, &signed_value, &lossless);
  if (status != napi_ok) return fail(status, "Failed to convert napi value BigInt into int64_t");
  if (lossless && signed_value < 0) return JsonValue(signed_value);
  // Too wide for 64 bits either way: kept as its decimal digits.
  auto text = coerced_text(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return JsonValue(std::move(*text));
}

std::unexpected<NapiError> too_many_values() {
  return not_representable("A value made of more than " + std::to_string(kMaxDeviceValues) + " values");
}

// Counts one more value read; false once the conversion has read more than the bound allows.
bool take_value(Walk& walk) { return ++walk.values <= kMaxDeviceValues; }

std::expected<JsonValue, NapiError> to_json(napi_env env, napi_value value, int depth, Walk& walk);

std::expected<JsonValue, NapiError> array_to_json(napi_env env, napi_value array, int depth, Walk& walk) {
  uint32_t length = 0;
  napi_status status = napi().napi_get_array_length(env, array, &length);
  if (status != napi_ok) return fail(status, "Failed to get array length");
  JsonValue out = JsonValue::array();
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi().napi_get_element(env, array, i, &element);
    if (status != napi_ok) return fail(status, "Failed to get element with index `" + std::to_string(i) + "`");
    auto type = type_of(env, element);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == napi_undefined) return not_representable("undefined");
    auto converted = to_json(env, element, depth + 1, walk);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

std::expected<JsonValue, NapiError> object_to_json(napi_env env, napi_value object, int depth, Walk& walk) {
  napi_value names = nullptr;
  napi_status status = napi().napi_get_property_names(env, object, &names);
  if (status != napi_ok) return fail(status, "Failed to get property names of given object");
  uint32_t count = 0;
  status = napi().napi_get_array_length(env, names, &count);
  if (status != napi_ok) return fail(status, "Failed to get array length");
  JsonValue out = JsonValue::object();
  for (uint32_t i = 0; i < count; ++i) {
    napi_value js_key = nullptr;
    status = napi().napi_get_element(env, names, i, &js_key);
    if (status != napi_ok) return fail(status, "Failed to get element with index `" + std::to_string(i) + "`");
    auto key = raw_utf8(env, js_key, "napi property name");
    if (!key) return std::unexpected(std::move(key.error()));
    auto member = read_property(env, object, *key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member) {
      // Left out, but read all the same: it counts towards the bound.
      if (!take_value(walk)) return too_many_values();
      continue;
    }
    auto converted = to_json(env, **member, depth + 1, walk);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out[*key] = std::move(*converted);
  }
  return out;
}

std::expected<JsonValue, NapiError> to_json(napi_env env, napi_value value, int depth, Walk& walk) {
  if (depth > kMaxDeviceDepth) {
    return not_representable("A value nested more than " + std::to_string(kMaxDeviceDepth) + " levels deep");
  }
  if (!take_value(walk)) return too_many_values();
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  switch (*type) {
    case napi_null:
      return JsonValue(nullptr);
    case napi_boolean: {
      bool flag = false;
      napi_status status = napi().napi_get_value_bool(env, value, &flag);
      if (status != napi_ok) return fail(status, "Failed to convert napi value Boolean into bool");
      return JsonValue(flag);
    }
    case napi_number: {
      double x = 0;
      napi_status status = napi().napi_get_value_double(env, value, &x);
      if (status != napi_ok) return fail(status, "Failed to convert napi value Number into double");
      return number_to_json(x);
    }
    case napi_string: {
      auto text = to_text(env, value);
      if (!text) return std::unexpected(std::move(text.error()));
      return JsonValue(std::move(*text));
    }
    case napi_bigint:
      return bigint_to_json(env, value);
    case napi_object: {
      bool is_array = false;
      napi_status status = napi().napi_is_array(env, value, &is_array);
      if (status != napi_ok) return fail(status, "Failed to detect whether given js is an array");
      return is_array ? array_to_json(env, value, depth, walk) : object_to_json(env, value, depth, walk);
    }
    case napi_undefined:
      return not_representable("undefined");
    case napi_symbol:
      return not_representable("JavaScript symbols");
    case napi_function:
      return not_representable("JavaScript functions");
    case napi_external:
      return not_representable("External JavaScript objects");
  }
  return not_representable("JavaScript values of type " + std::string(type_name(*type)));
}

NapiError with_suffix(NapiError error, std::string_view suffix) {
  error.message += suffix;
  return error;
}

// The error-context steps: each appends its field's suffix and keeps the status.
NapiError annotate_capture_sample_rate_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.sampleRate");
}
NapiError annotate_capture_channels_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.channels");
}
NapiError annotate_capture_frames_per_buffer_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.framesPerBuffer");
}
NapiError annotate_capture_format_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.format");
}
NapiError annotate_capture_device_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.device");
}
NapiError annotate_capture_vad_mode_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.vadMode");
}
NapiError annotate_capture_model_path_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.modelPath");
}
NapiError annotate_capture_ort_library_path_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOptions.ortLibraryPath");
}
NapiError annotate_output_sample_rate_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOutputOptions.sampleRate");
}
NapiError annotate_output_channels_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOutputOptions.channels");
}
NapiError annotate_output_format_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOutputOptions.format");
}
NapiError annotate_output_device_error(NapiError e) {
  return with_suffix(std::move(e), " on KelvraOutputOptions.device");
}

using Annotate = NapiError (*)(NapiError);

// One field: read the property and convert it when present. Gives the field's annotated error, if any.
template <typename T, typename Convert>
std::optional<NapiError> read_field(std::optional<T>& slot, napi_env env, napi_value object, std::string_view key,
                                    Convert convert, Annotate annotate) {
  auto value = read_property(env, object, key);
  if (!value) return annotate(std::move(value.error()));
  if (!*value) return std::nullopt;
  auto converted = convert(env, **value);
  if (!converted) return annotate(std::move(converted.error()));
  slot = std::move(*converted);
  return std::nullopt;
}

std::optional<NapiError> read_device_field(std::optional<JsonValue>& slot, napi_env env, napi_value object,
                                           Annotate annotate) {
  auto device = read_device_option(env, object);
  if (!device) return annotate(std::move(device.error()));
  slot = std::move(*device);
  return std::nullopt;
}

// Classifies the options value; `undefined` and `null` mean no record at all.
std::expected<bool, NapiError> has_record(napi_env env, napi_value value, std::string_view record) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi().napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return fail(status, "Failed to convert napi value into std::optional<" + std::string(record) + ">");
  }
  return type != napi_undefined && type != napi_null;
}

}  // namespace

std::expected<std::optional<kelvra::JsonValue>, NapiError> read_device_option(napi_env env, napi_value options) {
  auto value = read_property(env, options, "device");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<JsonValue>{};
  Walk walk;
  auto converted = to_json(env, **value, 0, walk);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<JsonValue>{std::move(*converted)};
}

// Each step runs only while no earlier field has failed: a later getter never runs after a failure.
std::expected<std::optional<kelvra::KelvraOptions>, NapiError> read_capture_options(napi_env env, napi_value value) {
  auto present = has_record(env, value, "KelvraOptions");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<kelvra::KelvraOptions>{};

  kelvra::KelvraOptions o;
  auto error = read_field(o.sample_rate, env, value, "sampleRate", to_uint32, annotate_capture_sample_rate_error);
  if (!error) error = read_field(o.channels, env, value, "channels", to_uint32, annotate_capture_channels_error);
  if (!error) {
    error = read_field(o.frames_per_buffer, env, value, "framesPerBuffer", to_uint32,
                       annotate_capture_frames_per_buffer_error);
  }
  if (!error) error = read_field(o.format, env, value, "format", to_text, annotate_capture_format_error);
  if (!error) error = read_device_field(o.device, env, value, annotate_capture_device_error);
  if (!error) error = read_field(o.vad_mode, env, value, "vadMode", to_text, annotate_capture_vad_mode_error);
  if (!error) error = read_field(o.model_path, env, value, "modelPath", to_text, annotate_capture_model_path_error);
  if (!error) {
    error = read_field(o.ort_library_path, env, value, "ortLibraryPath", to_text,
                       annotate_capture_ort_library_path_error);
  }
  if (error) return std::unexpected(std::move(*error));
  return std::optional<kelvra::KelvraOptions>{std::move(o)};
}

std::expected<std::optional<kelvra::KelvraOutputOptions>, NapiError> read_output_options(napi_env env,
                                                                                         napi_value value) {
  auto present = has_record(env, value, "KelvraOutputOptions");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<kelvra::KelvraOutputOptions>{};

  kelvra::KelvraOutputOptions o;
  auto error = read_field(o.sample_rate, env, value, "sampleRate", to_uint32, annotate_output_sample_rate_error);
  if (!error) error = read_field(o.channels, env, value, "channels", to_uint32, annotate_output_channels_error);
  if (!error) error = read_field(o.format, env, value, "format", to_text, annotate_output_format_error);
  if (!error) error = read_device_field(o.device, env, value, annotate_output_device_error);
  if (error) return std::unexpected(std::move(*error));
  return std::optional<kelvra::KelvraOutputOptions>{std::move(o)};
}

}  // namespace kelvra_node
