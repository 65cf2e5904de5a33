// Conversions from native values to JavaScript values, with the binding's failure texts.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "errors.hpp"

namespace kelvra_node {

using kelvra::NapiError;

std::expected<napi_value, NapiError> js_string(napi_env env, std::string_view text);
std::expected<napi_value, NapiError> js_uint32(napi_env env, uint32_t value);
std::expected<napi_value, NapiError> js_bool(napi_env env, bool value);
std::expected<napi_value, NapiError> js_double(napi_env env, double value);
std::expected<napi_value, NapiError> js_undefined(napi_env env);

// What a callback with nothing to return gives back: `undefined`, or nullptr once the failure to
// get it is thrown.
napi_value return_undefined(napi_env env);

struct DataProperty {
  const char* name;
  napi_value value;
};
// A new plain object with the given data properties, defined in one call in this order, each
// writable, enumerable and configurable.
std::expected<napi_value, NapiError> js_plain_object(napi_env env, std::span<const DataProperty> properties);

}  // namespace kelvra_node
