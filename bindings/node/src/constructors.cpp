// The constructors of both classes, and what each class builds its state from (shared with openAsync).
#include <memory>
#include <utility>

#include "bridges.hpp"
#include "device.hpp"
#include "js_errors.hpp"
#include "options_js.hpp"

namespace kelvra_node {

std::expected<std::optional<CaptureKind::Options>, NapiError> CaptureKind::read(napi_env env, napi_value value) {
  return read_capture_options(env, value);
}
std::expected<CaptureKind::Setup, NapiError> CaptureKind::resolve(std::optional<Options> options) {
  return kelvra::resolve_capture_config(std::move(options));
}
std::unique_ptr<WrappedState> CaptureKind::box(Setup setup) {
  return std::make_unique<CaptureBridgeBox>(kelvra::new_capture_bridge_state(std::move(setup)));
}

std::expected<std::optional<OutputKind::Options>, NapiError> OutputKind::read(napi_env env, napi_value value) {
  return read_output_options(env, value);
}
std::expected<OutputKind::Setup, NapiError> OutputKind::resolve(std::optional<Options> options) {
  return kelvra::resolve_output_config(std::move(options));
}
// The output device is not opened here: the first non-empty write does that.
std::unique_ptr<WrappedState> OutputKind::box(Setup setup) {
  return std::make_unique<OutputBridgeBox>(kelvra::new_output_bridge_state(std::move(setup)));
}

namespace {

// new.target is not looked at: called without `new`, the same steps run on whatever `this` is, and
// a receiver that cannot carry a state fails in the wrap.
template <typename Kind>
napi_value construct(napi_env env, napi_callback_info info) {
  // openAsync creates its instance bare and attaches the state it already built.
  if (constructing_from_native()) return nullptr;
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_failure(env, call.error());
  auto record = Kind::read(env, call->args[0]);
  if (!record) return throw_failure(env, record.error());
  auto setup = Kind::resolve(std::move(*record));
  if (!setup) return throw_failure(env, setup.error());
  napi_status status = attach_state(env, call->self, Kind::box(std::move(*setup)));
  if (status != napi_ok) return throw_failure(env, napi_call_error(status, "Failed to initialize class `constructor`"));
  return call->self;
}

}  // namespace

napi_value capture_constructor(napi_env env, napi_callback_info info) { return construct<CaptureKind>(env, info); }

napi_value output_constructor(napi_env env, napi_callback_info info) { return construct<OutputKind>(env, info); }

}  // namespace kelvra_node
