// The general JavaScript-to-JSON-like converter: a value of any shape (the `device` option) read into
// a JsonValue, bounded in depth and in the number of values read. JavaScript thread only; nothing
// is thrown here.
#pragma once

#include <node_api.h>

#include <expected>

#include "errors.hpp"
#include "options.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// null, booleans, numbers (whole numbers in the 32-bit ranges as integers), strings, BigInts, arrays
// and plain objects (members that are undefined left out). undefined, symbols, functions, externals,
// NaN, infinities and values too deep or too large fail with InvalidArg; what a getter throws stays
// pending.
std::expected<kelvra::JsonValue, NapiError> js_to_json(napi_env env, napi_value value);

}  // namespace kelvra_node
