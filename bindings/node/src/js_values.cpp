/*
 * Builds JavaScript values from native ones. Each js_* function makes one Node-API creation call
 * through the napi() table and hands its status to created(). created() returns the new value on
 * napi_ok, or otherwise a NapiError carrying the function's own text. return_undefined wraps
 * js_undefined for callbacks through value_or_throw. js_plain_object first makes an empty object,
 * then defines all the requested properties on it in a single call.
 */
#include "js_values.hpp"

#include <vector>

#include "js_errors.hpp"
#include "napi_table.hpp"
#include "registry.hpp"

namespace kelvra_node {

namespace {

// What a Node-API call that creates `value` gives: the value, or its failure with `message`.
std::expected<napi_value, NapiError> created(napi_status status, napi_value value, const char* message) {
  // On failure the out-parameter is never looked at; only the status and message reach the error.
  if (status != napi_ok) return std::unexpected(napi_call_error(status, message));
  return value;
}

}  // namespace

std::expected<napi_value, NapiError> js_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  // The length is passed explicitly, so `text` need not be NUL-terminated and embedded NULs are
  // kept.
  napi_status status = napi().napi_create_string_utf8(env, text.data(), text.size(), &value);
  return created(status, value, "Failed to convert std::string into napi `string`");
}

std::expected<napi_value, NapiError> js_uint32(napi_env env, uint32_t number) {
  napi_value value = nullptr;
  napi_status status = napi().napi_create_uint32(env, number, &value);
  return created(status, value, "Failed to convert uint32_t into napi `number`");
}

std::expected<napi_value, NapiError> js_bool(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_status status = napi().napi_get_boolean(env, flag, &value);
  return created(status, value, "Failed to convert bool into napi `boolean`");
}

std::expected<napi_value, NapiError> js_double(napi_env env, double number) {
  napi_value value = nullptr;
  napi_status status = napi().napi_create_double(env, number, &value);
  return created(status, value, "Failed to convert double into napi `number`");
}

std::expected<napi_value, NapiError> js_undefined(napi_env env) {
  napi_value value = nullptr;
  napi_status status = napi().napi_get_undefined(env, &value);
  return created(status, value, "Failed to create napi undefined value");
}

napi_value return_undefined(napi_env env) { return value_or_throw(env, js_undefined(env)); }

std::expected<napi_value, NapiError> js_plain_object(napi_env env, std::span<const DataProperty> properties) {
  napi_value object = nullptr;
  napi_status status = napi().napi_create_object(env, &object);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to create object"));
  // Descriptors are gathered first so that a single define call sets every property.
  // Zero-initialising each one leaves its getter, setter and method null, so only `value` defines
  // it. The name pointers only need to outlive the define call.
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(properties.size());
  for (const auto& p : properties) {
    napi_property_descriptor d{};
    d.utf8name = p.name;
    d.value = p.value;
    d.attributes = kInstanceAttributes;
    descriptors.push_back(d);
  }
  // For an empty span this defines nothing, and the plain object comes back without properties.
  status = napi().napi_define_properties(env, object, descriptors.size(), descriptors.data());
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to define properties"));
  return object;
}

}  // namespace kelvra_node
