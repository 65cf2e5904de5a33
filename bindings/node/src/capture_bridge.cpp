// KelvraBridge's instance members (start, stop, isOpen, vadProbability) and the thread-safe
// function that carries captured chunks from the capture worker to the JavaScript callback.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bridges.hpp"
#include "capture_worker.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

using ChunkBytes = kelvra::ChunkBytes;

// What the capture worker's sink and the function's finalizer both own, so that whichever of the
// two comes second sees what the first did. The finalizer runs when Node-API destroys the
// function: after the sink's release, or at environment teardown while the sink may still hold the
// function or be on its way to releasing it. It sets the aborted flag under the write lock; each
// post and the release hold the read lock throughout, so neither starts once the flag is set, and
// the host cannot destroy the function under one that has started. A post that the host refuses
// with napi_closing sets the flag too, under its read lock (hence an atomic): the host has let go
// of the worker's reference, so the sink must neither release it nor post again.
struct CaptureFunctionState {
  std::shared_mutex mutex;
  std::atomic<bool> aborted{false};
  napi_threadsafe_function function = nullptr;
};

// The capture worker's sink. The worker holds the only reference; dropping it releases the
// function, unless the finalizer has aborted it.
class ThreadsafeCallback final : public kelvra::CaptureSink {
 public:
  explicit ThreadsafeCallback(std::shared_ptr<CaptureFunctionState> state) : state_(std::move(state)) {}
  ThreadsafeCallback(const ThreadsafeCallback&) = delete;
  ThreadsafeCallback& operator=(const ThreadsafeCallback&) = delete;

  ~ThreadsafeCallback() override {
    if (capture_sink_ending_hook) capture_sink_ending_hook();
    std::shared_lock lock(state_->mutex);
    if (!state_->aborted.load(std::memory_order_relaxed) && state_->function) {
      napi().napi_release_threadsafe_function(state_->function, napi_tsfn_release);
    }
  }

  // Never blocks: the queue is unbounded and the call non-blocking. A chunk the host refuses is
  // lost, and only that chunk; after napi_closing every later one is dropped here.
  void post(ChunkBytes bytes) override {
    std::shared_lock lock(state_->mutex);
    if (state_->aborted.load(std::memory_order_relaxed) || !state_->function) return;
    // The slot itself is the payload: deliver_capture_chunk owns it once the call succeeds.
    void* payload = bytes.release();
    const napi_status status = napi().napi_call_threadsafe_function(state_->function, payload, napi_tsfn_nonblocking);
    if (status == napi_ok) return;
    (void)ChunkBytes::adopt(payload);  // refused: the slot goes back at once
    if (status == napi_closing) state_->aborted.store(true, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<CaptureFunctionState> state_;
};

// The Buffer's finalizer: its slot goes back to the session's store.
void free_chunk_bytes(napi_env /*env*/, void* /*data*/, void* hint) { (void)ChunkBytes::adopt(hint); }

// Node.js treats what this raises as an uncaught exception; capture itself goes on.
void raise_callback_failure(napi_env env, napi_status status) {
  napi_value exception = nullptr;
  if (status == napi_pending_exception) {
    if (napi().napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
  } else {
    exception = create_js_error(env, napi_call_error(status, "Call JavaScript callback failed in threadsafe function"));
  }
  if (exception) napi().napi_fatal_exception(env, exception);
}

}  // namespace

void deliver_capture_chunk(napi_env env, napi_value js_callback, void* /*context*/, void* data) {
  ChunkBytes bytes = ChunkBytes::adopt(data);
  // Null while the function is being torn down: the chunk is released, nothing is called.
  if (env == nullptr || js_callback == nullptr) return;

  napi_value undefined = nullptr;
  if (napi().napi_get_undefined(env, &undefined) != napi_ok) return;

  napi_value buffer = nullptr;
  napi_status status = napi_ok;
  if (bytes.empty()) {
    status = napi().napi_create_buffer(env, 0, nullptr, &buffer);
  } else {
    status = napi().napi_create_external_buffer(env, bytes.size(), bytes.data(), free_chunk_bytes, data, &buffer);
    if (status == napi_ok) {
      bytes.release();  // the Buffer's finalizer gives it back
    } else if (status == napi_no_external_buffers_allowed) {
      status = napi().napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &buffer);
      bytes = ChunkBytes();
    }
  }

  napi_value result = nullptr;
  napi_status call_status = napi_ok;
  if (status != napi_ok) {
    napi_value error = create_js_error(env, napi_call_error(status, "Failed to create napi buffer"));
    if (!error) return;
    call_status = napi().napi_call_function(env, undefined, js_callback, 1, &error, &result);
  } else {
    napi_value args[2] = {nullptr, buffer};
    if (napi().napi_get_null(env, &args[0]) != napi_ok) return;
    call_status = napi().napi_call_function(env, undefined, js_callback, 2, args, &result);
  }
  if (call_status != napi_ok) raise_callback_failure(env, call_status);
}

namespace {

// Runs when Node-API destroys the function; its data is the finalizer's share of the state.
void finalize_capture_callback(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
  using StateShare = std::shared_ptr<CaptureFunctionState>;
  std::unique_ptr<StateShare> share(static_cast<StateShare*>(finalize_data));
  std::unique_lock lock((*share)->mutex);
  (*share)->aborted.store(true, std::memory_order_relaxed);
}

}  // namespace

void (*capture_sink_ending_hook)() = nullptr;

// Any value is handed to Node-API, which refuses one that is not a function.
std::expected<std::shared_ptr<kelvra::CaptureSink>, NapiError> create_capture_callback(napi_env env,
                                                                                      napi_value callback) {
  napi_value name = nullptr;
  napi_status status = napi().napi_create_string_utf8(env, "kelvra capture", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, "Failed to create the async resource name (napi_create_string_utf8)"));
  }
  auto state = std::make_shared<CaptureFunctionState>();
  auto handle = std::make_shared<ThreadsafeCallback>(state);
  auto share = std::make_unique<std::shared_ptr<CaptureFunctionState>>(state);
  napi_threadsafe_function function = nullptr;
  // Unbounded queue, one using thread (the capture worker). Never unreferenced: it keeps the event
  // loop alive until the worker releases it.
  status = napi().napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, share.get(),
                                                  finalize_capture_callback, nullptr, deliver_capture_chunk,
                                                  &function);
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, "Failed to create threadsafe function (napi_create_threadsafe_function)"));
  }
  share.release();  // finalize_capture_callback owns it now
  state->function = function;
  return handle;
}

napi_value capture_start(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_failure(env, call.error());
  auto box = unwrap_capture_bridge(env, call->self);
  if (!box) return throw_failure(env, box.error());
  kelvra::CaptureBridgeState* state = &(*box)->state;
  auto prepared = kelvra::open_capture_session(*state);
  if (!prepared) return throw_failure(env, kelvra::audio_error_to_js_error(std::move(prepared.error())));
  auto callback = create_capture_callback(env, call->args[0]);
  if (!callback) {
    // Releases the stream just opened; the bridge stays idle with its detector.
    { kelvra::PreparedCapture released = std::move(*prepared); }
    return throw_failure(env, callback.error());
  }
  if (!kelvra::begin_capture(*state, std::move(*prepared), std::move(*callback))) {
    return throw_failure(env, NapiError::generic("Failed to start the capture worker thread"));
  }
  return return_undefined(env);
}

napi_value capture_stop(napi_env env, napi_callback_info info) {
  auto state = this_capture_state(env, info);
  if (!state) return throw_failure(env, state.error());
  kelvra::stop_capture(**state);
  return return_undefined(env);
}

napi_value capture_is_open(napi_env env, napi_callback_info info) {
  auto state = this_capture_state(env, info);
  if (!state) return throw_failure(env, state.error());
  return value_or_throw(env, js_bool(env, kelvra::capture_is_open(**state)));
}

napi_value capture_vad_probability(napi_env env, napi_callback_info info) {
  auto state = this_capture_state(env, info);
  if (!state) return throw_failure(env, state.error());
  return value_or_throw(env, js_double(env, static_cast<double>(kelvra::capture_probability(**state))));
}

}  // namespace kelvra_node
