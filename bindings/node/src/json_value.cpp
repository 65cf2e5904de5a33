#include "json_value.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "js_read.hpp"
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
  if (status != napi_ok) return napi_failure(status, "Failed to convert napi value BigInt into uint64_t");
  if (lossless) return JsonValue(unsigned_value);
  int64_t signed_value = 0;
  status = napi().napi_get_value_bigint_int64(env, value, &signed_value, &lossless);
  if (status != napi_ok) return napi_failure(status, "Failed to convert napi value BigInt into int64_t");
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
  if (status != napi_ok) return napi_failure(status, "Failed to get array length");
  JsonValue out = JsonValue::array();
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi().napi_get_element(env, array, i, &element);
    if (status != napi_ok) return napi_failure(status, "Failed to get element with index `" + std::to_string(i) + "`");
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
  if (status != napi_ok) return napi_failure(status, "Failed to get property names of given object");
  uint32_t count = 0;
  status = napi().napi_get_array_length(env, names, &count);
  if (status != napi_ok) return napi_failure(status, "Failed to get array length");
  JsonValue out = JsonValue::object();
  for (uint32_t i = 0; i < count; ++i) {
    napi_value js_key = nullptr;
    status = napi().napi_get_element(env, names, i, &js_key);
    if (status != napi_ok) return napi_failure(status, "Failed to get element with index `" + std::to_string(i) + "`");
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
      if (status != napi_ok) return napi_failure(status, "Failed to convert napi value Boolean into bool");
      return JsonValue(flag);
    }
    case napi_number: {
      double x = 0;
      napi_status status = napi().napi_get_value_double(env, value, &x);
      if (status != napi_ok) return napi_failure(status, "Failed to convert napi value Number into double");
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
      if (status != napi_ok) return napi_failure(status, "Failed to detect whether given js is an array");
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

}  // namespace

std::expected<JsonValue, NapiError> js_to_json(napi_env env, napi_value value) {
  Walk walk;
  return to_json(env, value, 0, walk);
}

}  // namespace kelvra_node
