#include <unordered_map>

#include "bridges.hpp"
#include "js_errors.hpp"
#include "leaving.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

constexpr const char* kCallInfoFailed = "Failed to initialize napi function call.";

thread_local bool t_constructing_from_native = false;

// Per-thread table of attached states, keyed by the state's address. It holds the weak reference
// that napi_wrap returned, which the finalizer deletes.
struct WrappedEntry {
  napi_ref reference = nullptr;
};
thread_local std::unordered_map<const WrappedState*, WrappedEntry> t_wrapped;

void finalize_bridge(napi_env env, void* data, void* /*hint*/) {
  auto* state = static_cast<WrappedState*>(data);
  std::unique_ptr<WrappedState> owned(state);
  // The state goes first: this is where a running stream is shut down.
  owned.reset();
  auto it = t_wrapped.find(state);
  if (it != t_wrapped.end()) {
    napi_ref reference = it->second.reference;
    t_wrapped.erase(it);
    if (reference) napi().napi_delete_reference(env, reference);
  }
}

template <typename Box>
std::expected<Box*, NapiError> unwrap_as(napi_env env, napi_value self, StateKind kind, const char* message) {
  void* data = nullptr;
  napi_status status = napi().napi_unwrap(env, self, &data);
  if (status != napi_ok || data == nullptr) {
    return std::unexpected(napi_call_error(status == napi_ok ? napi_invalid_arg : status, message));
  }
  auto* state = static_cast<WrappedState*>(data);
  if (state->kind() != kind) return std::unexpected(napi_call_error(napi_invalid_arg, message));
  return static_cast<Box*>(state);
}

}  // namespace

std::expected<napi_value, NapiError> get_this(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  size_t argc = 0;
  napi_status status = napi().napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, kCallInfoFailed));
  return self;
}

std::expected<CallInfo<1>, NapiError> get_this_and_arg(napi_env env, napi_callback_info info) {
  CallInfo<1> call;
  size_t argc = 1;
  napi_status status = napi().napi_get_cb_info(env, info, &argc, call.args.data(), &call.self, nullptr);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, kCallInfoFailed));
  return call;
}

std::expected<CaptureBridgeBox*, NapiError> unwrap_capture_bridge(napi_env env, napi_value self) {
  return unwrap_as<CaptureBridgeBox>(env, self, StateKind::Capture,
                                     "Failed to unwrap exclusive reference of `KelvraBridge` type from napi value");
}

std::expected<OutputBridgeBox*, NapiError> unwrap_output_bridge(napi_env env, napi_value self) {
  return unwrap_as<OutputBridgeBox>(
      env, self, StateKind::Output, "Failed to unwrap exclusive reference of `KelvraOutputBridge` type from napi value");
}

napi_status attach_state(napi_env env, napi_value object, std::unique_ptr<WrappedState> state) {
  napi_ref reference = nullptr;
  napi_status status = napi().napi_wrap(env, object, state.get(), finalize_bridge, nullptr, &reference);
  if (status != napi_ok) return status;  // `state` is released here
  const WrappedState* key = state.release();
  auto [it, inserted] = t_wrapped.try_emplace(key, WrappedEntry{reference});
  if (!inserted) {
    // A stale entry for a reused address: drop its reference before taking the slot.
    if (it->second.reference) napi().napi_delete_reference(env, it->second.reference);
    it->second.reference = reference;
  }
  return napi_ok;
}

void end_output_waits_of_this_thread() {
  for (const auto& [state, entry] : t_wrapped) {
    if (state->kind() == StateKind::Output) kelvra::end_output_waits(static_cast<const OutputBridgeBox*>(state)->state);
  }
}

bool constructing_from_native() { return t_constructing_from_native; }
void set_constructing_from_native(bool value) { t_constructing_from_native = value; }

}  // namespace kelvra_node
