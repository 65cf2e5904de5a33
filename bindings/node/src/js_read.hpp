// Reading JavaScript values into native ones, with the binding's failure texts: the readers that
// the options readers and the JSON-like converter share. JavaScript thread only; nothing is thrown.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// A failed Node-API call's record, ready to return.
std::unexpected<NapiError> napi_failure(napi_status status, std::string message);

// The name a value type is shown by in failure texts ("Number", "Object", ...).
std::string_view type_name(napi_valuetype type);
std::expected<napi_valuetype, NapiError> type_of(napi_env env, napi_value value);

// The UTF-8 text of a value already known to be a string; `what` names it in the failure text.
std::expected<std::string, NapiError> raw_utf8(napi_env env, napi_value value, const char* what);
// The text of any value after String() coercion.
std::expected<std::string, NapiError> coerced_text(napi_env env, napi_value value);

// A string value's text (embedded NULs kept); any other value fails with a description of it.
std::expected<std::string, NapiError> to_text(napi_env env, napi_value value);

// Node-API's own conversion: fraction dropped, modulo 2^32, NaN and infinities 0.
std::expected<uint32_t, NapiError> to_uint32(napi_env env, napi_value value);

// An ordinary property get (inherited keys count, getters run). Absent for `undefined`.
std::expected<std::optional<napi_value>, NapiError> read_property(napi_env env, napi_value object,
                                                                  std::string_view key);

}  // namespace kelvra_node
