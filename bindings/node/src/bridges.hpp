// The native objects behind the two JavaScript classes, how they are attached to `this` and taken
// back from it, and the callbacks the class registry records. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "capture.hpp"
#include "errors.hpp"
#include "speaker.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// What napi_wrap attaches: one heap object per JavaScript object, owned by it until its finalizer.
// The kind tells a KelvraBridge's state from a KelvraOutputBridge's in the unwrap.
enum class StateKind { Capture, Output };

struct WrappedState {
  virtual ~WrappedState() = default;
  virtual StateKind kind() const = 0;
};

// Each box releases its state through the state's own drop, wherever the box goes: the finalizer,
// or a construction that gives up after building the state.
struct CaptureBridgeBox final : WrappedState {
  explicit CaptureBridgeBox(kelvra::CaptureBridgeState s) : state(std::move(s)) {}
  ~CaptureBridgeBox() override { kelvra::drop_capture_bridge_state(std::move(state)); }
  CaptureBridgeBox(const CaptureBridgeBox&) = delete;
  CaptureBridgeBox& operator=(const CaptureBridgeBox&) = delete;
  StateKind kind() const override { return StateKind::Capture; }

  kelvra::CaptureBridgeState state;
};

struct OutputBridgeBox final : WrappedState {
  explicit OutputBridgeBox(kelvra::OutputBridgeState s) : state(std::move(s)) {}
  ~OutputBridgeBox() override { kelvra::drop_output_bridge_state(std::move(state)); }
  OutputBridgeBox(const OutputBridgeBox&) = delete;
  OutputBridgeBox& operator=(const OutputBridgeBox&) = delete;
  StateKind kind() const override { return StateKind::Output; }

  kelvra::OutputBridgeState state;
};

// The call information every member starts with: `this` and up to N arguments (missing ones are
// `undefined`, as the host fills them).
template <size_t N>
struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, N == 0 ? 1 : N> args{};
};

std::expected<napi_value, NapiError> get_this(napi_env env, napi_callback_info info);
std::expected<CallInfo<1>, NapiError> get_this_and_arg(napi_env env, napi_callback_info info);

std::expected<CaptureBridgeBox*, NapiError> unwrap_capture_bridge(napi_env env, napi_value self);
std::expected<OutputBridgeBox*, NapiError> unwrap_output_bridge(napi_env env, napi_value self);

// Attaches `state` to `object` with the finalizer of its kind, tags the object with its class's
// type tag (the unwraps accept only tagged objects) and records it in this thread's wrapped-object
// table. On failure the state is released (or, should a wrap not come off again, left to the
// object's finalizer) and the status is returned.
napi_status attach_state(napi_env env, napi_value object, std::unique_ptr<WrappedState> state);

// Set around napi_new_instance by the openAsync completions: the constructors then return the bare
// object for the completion to attach a state to.
bool constructing_from_native();
void set_constructing_from_native(bool value);

// Callbacks of the class registry.
napi_value capture_constructor(napi_env env, napi_callback_info info);
napi_value output_constructor(napi_env env, napi_callback_info info);
napi_value bridge_version(napi_env env, napi_callback_info info);
napi_value capture_devices(napi_env env, napi_callback_info info);
napi_value output_devices(napi_env env, napi_callback_info info);

// KelvraBridge's instance members.
napi_value capture_start(napi_env env, napi_callback_info info);
napi_value capture_stop(napi_env env, napi_callback_info info);
napi_value capture_is_open(napi_env env, napi_callback_info info);
napi_value capture_vad_probability(napi_env env, napi_callback_info info);

// KelvraOutputBridge's instance members.
napi_value output_write(napi_env env, napi_callback_info info);
napi_value output_drain(napi_env env, napi_callback_info info);
napi_value output_stop(napi_env env, napi_callback_info info);
napi_value output_is_playing(napi_env env, napi_callback_info info);

// The Promise-returning methods (static openAsync on both classes).
napi_value capture_open_async(napi_env env, napi_callback_info info);
napi_value output_open_async(napi_env env, napi_callback_info info);
napi_value output_write_async(napi_env env, napi_callback_info info);
napi_value output_drain_async(napi_env env, napi_callback_info info);

}  // namespace kelvra_node
