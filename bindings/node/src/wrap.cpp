#include <new>
#include <unordered_map>
#include <utility>

#include "bridges.hpp"
#include "js_errors.hpp"
#include "napi_owners.hpp"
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

// Every object that carries one of our states also carries the type tag of its class. napi_unwrap
// alone cannot tell our states from another add-on's: it hands back whatever pointer was wrapped,
// and a getter (which the host calls with any receiver) would then use a foreign object as ours.
// The values are arbitrary; they only have to differ from every other add-on's.
constexpr napi_type_tag kCaptureTag{0x6b656c7672614272ULL, 0x0c5e3a1f9d2b4c71ULL};
constexpr napi_type_tag kOutputTag{0x6b656c7672614f62ULL, 0x73d1a08e5f6c2b94ULL};

const napi_type_tag& tag_of(StateKind kind) { return kind == StateKind::Capture ? kCaptureTag : kOutputTag; }

template <typename Box>
std::expected<Box*, NapiError> unwrap_as(napi_env env, napi_value self, StateKind kind, const char* message) {
  // napi_unwrap first: it refuses a receiver that is no object, or carries no state, with the
  // status the caller reports. Its pointer is not looked at before the tag has vouched for it.
  void* data = nullptr;
  napi_status status = napi().napi_unwrap(env, self, &data);
  if (status != napi_ok || data == nullptr) {
    return std::unexpected(napi_call_error(status == napi_ok ? napi_invalid_arg : status, message));
  }
  bool tagged = false;
  status = napi().napi_check_object_type_tag(env, self, &tag_of(kind), &tagged);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, message));
  // Another add-on's object, or ours of the other class.
  if (!tagged) return std::unexpected(napi_call_error(napi_invalid_arg, message));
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

namespace {

template <typename Box>
std::expected<decltype(&std::declval<Box&>().state), NapiError> this_state_of(
    napi_env env, napi_callback_info info, std::expected<Box*, NapiError> (*unwrap)(napi_env, napi_value)) {
  auto self = get_this(env, info);
  if (!self) return std::unexpected(std::move(self.error()));
  auto box = unwrap(env, *self);
  if (!box) return std::unexpected(std::move(box.error()));
  return &(*box)->state;
}

}  // namespace

std::expected<kelvra::CaptureBridgeState*, NapiError> this_capture_state(napi_env env, napi_callback_info info) {
  return this_state_of(env, info, unwrap_capture_bridge);
}

std::expected<kelvra::OutputBridgeState*, NapiError> this_output_state(napi_env env, napi_callback_info info) {
  return this_state_of(env, info, unwrap_output_bridge);
}

napi_status attach_state(napi_env env, napi_value object, std::unique_ptr<WrappedState> state) {
  const WrappedState* key = state.get();
  // The table entry is made first, so that running out of memory fails the attach cleanly instead
  // of throwing after the object already owns the state.
  bool inserted = false;
  try {
    auto [it, fresh] = t_wrapped.try_emplace(key);
    inserted = fresh;
    if (!fresh && it->second.reference) {
      // A stale entry for a reused address: drop its reference before taking the slot.
      napi().napi_delete_reference(env, it->second.reference);
      it->second.reference = nullptr;
    }
  } catch (const std::bad_alloc&) {
    return napi_generic_failure;  // `state` is released here
  }
  auto forget_entry = [&] {
    if (inserted) t_wrapped.erase(key);
  };

  const napi_type_tag& tag = tag_of(state->kind());
  napi_ref raw_reference = nullptr;
  napi_status status = napi().napi_wrap(env, object, state.get(), finalize_bridge, nullptr, &raw_reference);
  if (status != napi_ok) {
    forget_entry();
    return status;  // `state` is released here
  }
  // Deleted on every way out but success, where the table takes it.
  OwnedReference reference(env, raw_reference);
  // Tagged after the wrap: an object that cannot carry our state (another add-on's) never gets our
  // tag. An object that already has a tag of its own cannot take ours, so the wrap is undone.
  status = napi().napi_type_tag_object(env, object, &tag);
  if (status != napi_ok) {
    void* unwrapped = nullptr;
    if (napi().napi_remove_wrap(env, object, &unwrapped) != napi_ok) {
      // Still attached: the object's finalizer will release the state.
      state.release();
    }
    forget_entry();
    return status;
  }
  if (auto it = t_wrapped.find(key); it != t_wrapped.end()) it->second.reference = reference.release();
  state.release();
  return napi_ok;
}

bool constructing_from_native() { return t_constructing_from_native; }
void set_constructing_from_native(bool value) { t_constructing_from_native = value; }

}  // namespace kelvra_node
