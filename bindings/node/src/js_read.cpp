#include "js_read.hpp"

#include <utility>

#include "js_errors.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

std::unexpected<NapiError> napi_failure(napi_status status, std::string message) {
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
  if (status != napi_ok) return napi_failure(status, "");
  return type;
}

// The UTF-8 text of a value already known to be a string.
std::expected<std::string, NapiError> raw_utf8(napi_env env, napi_value value, const char* what) {
  size_t length = 0;
  napi_status status = napi().napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return napi_failure(status, std::string("Failed to convert ") + what + " into std::string");
  std::string text(length + 1, '\0');
  size_t copied = 0;
  status = napi().napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied);
  if (status != napi_ok) return napi_failure(status, std::string("Failed to convert ") + what + " into std::string");
  text.resize(copied);
  return text;
}

std::expected<std::string, NapiError> coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  napi_status status = napi().napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) return napi_failure(status, "Failed to coerce to string");
  return raw_utf8(env, text, "coerced napi value");
}

namespace {

// JSON.stringify through the global JSON object; what it throws (a cyclic object, a throwing
// toJSON) stays pending and is what the caller sees.
std::expected<std::string, NapiError> stringify(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value fn = nullptr;
  napi_value result = nullptr;
  napi_status status = napi().napi_get_global(env, &global);
  if (status != napi_ok) return napi_failure(status, "Failed to get the global object");
  status = napi().napi_get_named_property(env, global, "JSON", &json);
  if (status != napi_ok) return napi_failure(status, "Failed to get property with field `JSON`");
  status = napi().napi_get_named_property(env, json, "stringify", &fn);
  if (status != napi_ok) return napi_failure(status, "Failed to get property with field `stringify`");
  status = napi().napi_call_function(env, json, fn, 1, &value, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to call JSON.stringify");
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
      if (status != napi_ok) return napi_failure(status, "Failed to get property with field `name`");
      auto text = coerced_text(env, name);
      if (!text) return std::unexpected(std::move(text.error()));
      return "function " + *text + "(..) ";
    }
    default:
      return std::string(type_name(type));
  }
}

// The failure of a string conversion, with the value shown after `lead`.
std::unexpected<NapiError> not_text(napi_env env, napi_value value, napi_status status, const char* lead) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  auto description = describe(env, value, *type);
  if (!description) return std::unexpected(std::move(description.error()));
  return napi_failure(status, lead + *description + "` into std::string");
}

}  // namespace

std::expected<std::string, NapiError> to_text(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi().napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return not_text(env, value, status, "Failed to convert JavaScript value `");
  // Embedded NULs are kept: the length, not the terminator, ends the text.
  std::string text(length + 1, '\0');
  size_t copied = 0;
  status = napi().napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied);
  if (status != napi_ok) return not_text(env, value, status, "Failed to convert napi `");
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
  return napi_failure(status, "Failed to convert napi value " + std::string(type_name(*type)) + " into uint32_t");
}

// An ordinary property get (inherited keys count, getters run). Absent for `undefined`.
std::expected<std::optional<napi_value>, NapiError> read_property(napi_env env, napi_value object,
                                                                  std::string_view key) {
  napi_value js_key = nullptr;
  napi_status status = napi().napi_create_string_utf8(env, key.data(), key.size(), &js_key);
  if (status != napi_ok) return napi_failure(status, "Failed to create property key with `" + std::string(key) + "`");
  napi_value value = nullptr;
  // A throwing getter fails this with PendingException; its exception is what the caller sees.
  status = napi().napi_get_property(env, object, js_key, &value);
  if (status != napi_ok) return napi_failure(status, "Failed to get property with field `" + std::string(key) + "`");
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>{value};
}

}  // namespace kelvra_node
