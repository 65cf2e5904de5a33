#include "js_errors.hpp"

#include "napi_table.hpp"

namespace kelvra_node {

NapiError napi_call_error(napi_status status, std::string message) {
  return NapiError{kelvra::napi_status_from_int(static_cast<int>(status)), std::move(message), nullptr};
}

napi_value create_js_error(napi_env env, const NapiError& error) {
  auto name = kelvra::napi_status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  if (napi().napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi().napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) != napi_ok) {
    return nullptr;
  }
  if (napi().napi_create_error(env, code, message, &result) != napi_ok) return nullptr;
  if (error.cause) {
    if (napi_value cause = create_js_error(env, *error.cause)) {
      napi().napi_set_named_property(env, result, "cause", cause);
    }
  }
  return result;
}

void throw_error(napi_env env, const NapiError& error) {
  if (error.status == NapiStatus::PendingException) return;
  bool pending = false;
  if (napi().napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi().napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      napi().napi_throw(env, exception);
    }
    return;
  }
  if (napi_value value = create_js_error(env, error)) {
    napi().napi_throw(env, value);
    return;
  }
  // The Error could not be built (the engine is out of memory or shutting down). Something must still
  // be thrown: a constructor that returned without an exception would hand out an object with no state.
  if (napi().napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  auto name = kelvra::napi_status_name(error.status);
  napi().napi_throw_error(env, std::string(name).c_str(), error.message.c_str());
}

napi_value throw_failure(napi_env env, const NapiError& error) {
  throw_error(env, error);
  return nullptr;
}

napi_value value_or_throw(napi_env env, const std::expected<napi_value, NapiError>& result) {
  return result ? *result : throw_failure(env, result.error());
}

napi_status reject_with(napi_env env, napi_deferred deferred, const NapiError& error) {
  napi_value value = create_js_error(env, error);
  // Without an Error the Promise still settles, with whatever the failed creation left pending, or
  // undefined: a Promise left pending forever would hang its awaiter.
  if (!value) {
    bool pending = false;
    if (napi().napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
        napi().napi_get_and_clear_last_exception(env, &value) != napi_ok) {
      if (napi().napi_get_undefined(env, &value) != napi_ok) return napi_generic_failure;
    }
  }
  return napi().napi_reject_deferred(env, deferred, value);
}

}  // namespace kelvra_node
