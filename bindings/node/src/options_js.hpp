// Reading the options objects of both classes into their native records. Gives values their native
// types only (defaults and bounds are option resolution's); the first field that fails ends the read
// and its error names the field. JavaScript thread only; nothing is thrown here.
#pragma once

#include <node_api.h>

#include <expected>
#include <optional>

#include "errors.hpp"
#include "options.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// No record for `undefined` and `null`; every other value, primitives included, is read field by field.
std::expected<std::optional<kelvra::KelvraOptions>, NapiError> read_capture_options(napi_env env, napi_value value);
std::expected<std::optional<kelvra::KelvraOutputOptions>, NapiError> read_output_options(napi_env env,
                                                                                         napi_value value);

// The `device` property of an options value as a JSON-like value; absent when missing or
// `undefined`. Its error carries no field suffix: the callers add their own.
std::expected<std::optional<kelvra::JsonValue>, NapiError> read_device_option(napi_env env, napi_value options);

}  // namespace kelvra_node
