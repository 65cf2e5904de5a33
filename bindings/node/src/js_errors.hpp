// How a failure reaches JavaScript: Error objects with `message` and `code`, thrown from
// synchronous callbacks or handed to a Promise's rejection. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <expected>
#include <string>

#include "errors.hpp"

namespace kelvra_node {

using kelvra::NapiError;
using kelvra::NapiStatus;

// A record for a failing Node-API call: its status (collapsed to the known set) and a message.
NapiError napi_call_error(napi_status status, std::string message);

// Creates the JavaScript Error of a record: `message`, `code` = status name, and `cause` when the
// record has one. Returns nullptr when the host cannot create it.
napi_value create_js_error(napi_env env, const NapiError& error);

// Throwing: "PendingException" throws nothing; an exception already pending is thrown again in
// place of the record; otherwise the record's Error is thrown.
void throw_error(napi_env env, const NapiError& error);

// How every synchronous callback fails: the record is thrown (as throw_error does) and the nullptr
// the callback returns is given back, so a failure is one line: `return throw_failure(env, e);`.
napi_value throw_failure(napi_env env, const NapiError& error);

// A callback's last step: the value, or nullptr once its error is thrown.
napi_value value_or_throw(napi_env env, const std::expected<napi_value, NapiError>& result);

// Rejecting: the record's Error is created (not thrown) and handed to napi_reject_deferred.
napi_status reject_with(napi_env env, napi_deferred deferred, const NapiError& error);

}  // namespace kelvra_node
