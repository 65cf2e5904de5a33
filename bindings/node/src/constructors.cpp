#include <memory>
#include <utility>

#include "bridges.hpp"
#include "device.hpp"
#include "js_errors.hpp"
#include "options_js.hpp"

namespace kelvra_node {

namespace {

// Options read and resolved into the state a new object of each class owns.
std::expected<std::unique_ptr<WrappedState>, NapiError> build_capture_state(napi_env env, napi_value options) {
  auto record = read_capture_options(env, options);
  if (!record) return std::unexpected(std::move(record.error()));
  auto setup = kelvra::resolve_capture_config(std::move(*record));
  if (!setup) return std::unexpected(std::move(setup.error()));
  return std::make_unique<CaptureBridgeBox>(kelvra::new_capture_bridge_state(std::move(*setup)));
}

std::expected<std::unique_ptr<WrappedState>, NapiError> build_output_state(napi_env env, napi_value options) {
  auto record = read_output_options(env, options);
  if (!record) return std::unexpected(std::move(record.error()));
  auto setup = kelvra::resolve_output_config(std::move(*record));
  if (!setup) return std::unexpected(std::move(setup.error()));
  // The output device is not opened here: the first non-empty write does that.
  return std::make_unique<OutputBridgeBox>(kelvra::new_output_bridge_state(std::move(*setup)));
}

using StateBuilder = std::expected<std::unique_ptr<WrappedState>, NapiError> (*)(napi_env, napi_value);

// new.target is not looked at: called without `new`, the same steps run on whatever `this` is, and
// a receiver that cannot carry a state fails in the wrap.
napi_value construct(napi_env env, napi_callback_info info, StateBuilder build) {
  // openAsync creates its instance bare and attaches the state it already built.
  if (constructing_from_native()) return nullptr;
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_failure(env, call.error());
  auto state = build(env, call->args[0]);
  if (!state) return throw_failure(env, state.error());
  napi_status status = attach_state(env, call->self, std::move(*state));
  if (status != napi_ok) return throw_failure(env, napi_call_error(status, "Failed to initialize class `constructor`"));
  return call->self;
}

}  // namespace

napi_value capture_constructor(napi_env env, napi_callback_info info) {
  return construct(env, info, build_capture_state);
}

napi_value output_constructor(napi_env env, napi_callback_info info) {
  return construct(env, info, build_output_state);
}

}  // namespace kelvra_node
