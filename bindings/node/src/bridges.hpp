// The native objects behind the two JavaScript classes, how they are attached to `this` and taken
// back from it, and the callbacks the class registry records. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "capture.hpp"
#include "device.hpp"
#include "errors.hpp"
#include "options.hpp"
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
template <typename State, StateKind Kind, void (*Drop)(State)>
struct BridgeBox final : WrappedState {
  explicit BridgeBox(State s) : state(std::move(s)) {}
  ~BridgeBox() override { Drop(std::move(state)); }
  BridgeBox(const BridgeBox&) = delete;
  BridgeBox& operator=(const BridgeBox&) = delete;
  StateKind kind() const override { return Kind; }

  State state;
};

using CaptureBridgeBox =
    BridgeBox<kelvra::CaptureBridgeState, StateKind::Capture, kelvra::drop_capture_bridge_state>;
using OutputBridgeBox = BridgeBox<kelvra::OutputBridgeState, StateKind::Output, kelvra::drop_output_bridge_state>;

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

// The state of `this`, for the members that take no argument.
std::expected<kelvra::CaptureBridgeState*, NapiError> this_capture_state(napi_env env, napi_callback_info info);
std::expected<kelvra::OutputBridgeState*, NapiError> this_output_state(napi_env env, napi_callback_info info);

// What differs between the two classes where both are built the same way (the constructors and
// openAsync): the options read, their resolution and the box built from the resolved setup.
struct CaptureKind {
  using Options = kelvra::KelvraOptions;
  using Setup = kelvra::CaptureSetup;
  static constexpr const char* js_name = "KelvraBridge";
  static constexpr const char* native_name = "kelvra_node::KelvraBridge";
  static std::expected<std::optional<Options>, NapiError> read(napi_env env, napi_value value);
  static std::expected<Setup, NapiError> resolve(std::optional<Options> options);
  static std::unique_ptr<WrappedState> box(Setup setup);
};

struct OutputKind {
  using Options = kelvra::KelvraOutputOptions;
  using Setup = kelvra::OutputSetup;
  static constexpr const char* js_name = "KelvraOutputBridge";
  static constexpr const char* native_name = "kelvra_node::KelvraOutputBridge";
  static std::expected<std::optional<Options>, NapiError> read(napi_env env, napi_value value);
  static std::expected<Setup, NapiError> resolve(std::optional<Options> options);
  static std::unique_ptr<WrappedState> box(Setup setup);
};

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

// The capture thread-safe function's call-JS step: `data` is a chunk's slot as
// kelvra::ChunkBytes::release() gave it. The callback gets (null, Buffer over the slot's bytes),
// or a copy where the host refuses external buffers; the slot goes back when the Buffer is
// collected, at once after a copy, or at once when the function is being torn down (null env).
void deliver_capture_chunk(napi_env env, napi_value js_callback, void* context, void* data);

// The capture worker's sink over a new thread-safe function that calls `callback` with every
// posted chunk (deliver_capture_chunk). The sink's last reference releases the function, unless
// Node-API destroyed it first (environment teardown). Node-API refuses a callback that is not a
// function.
std::expected<std::shared_ptr<kelvra::CaptureSink>, NapiError> create_capture_callback(napi_env env,
                                                                                      napi_value callback);

// For tests; null otherwise. Called on the thread that drops a capture sink's last reference,
// before the sink decides whether to release its function: the moment at which environment
// teardown may destroy the function on the JavaScript thread.
extern void (*capture_sink_ending_hook)();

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
