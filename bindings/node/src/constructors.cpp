#include "bridges.hpp"
#include "js_errors.hpp"

namespace kelvra_node {

namespace {

template <typename Box>
napi_value construct(napi_env env, napi_callback_info info) {
  if (constructing_from_native()) return nullptr;
  auto call = get_this_and_arg(env, info);
  if (!call) {
    throw_error(env, call.error());
    return nullptr;
  }
  napi_status status = attach_state(env, call->self, std::make_unique<Box>());
  if (status != napi_ok) {
    throw_error(env, napi_call_error(status, "Failed to initialize class `constructor`"));
    return nullptr;
  }
  return call->self;
}

}  // namespace

napi_value capture_constructor(napi_env env, napi_callback_info info) { return construct<CaptureBridgeBox>(env, info); }
napi_value output_constructor(napi_env env, napi_callback_info info) { return construct<OutputBridgeBox>(env, info); }

}  // namespace kelvra_node
