// The playback members of KelvraOutputBridge: write, drain, stop and the isPlaying getter.
#include <chrono>

#include "bridges.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "leaving.hpp"
#include "napi_table.hpp"
#include "output_js.hpp"

namespace kelvra_node {

namespace {

// How often a write() or drain() blocked on the JavaScript thread asks whether its environment is
// leaving; it is the longest that such a call holds up worker.terminate() or process.exit().
constexpr std::chrono::milliseconds kLeaveCheckInterval{100};

// The environment's teardown (worker.terminate(), and the workers that the main thread's exit
// stops) waits for this thread, and none of the leave hooks can run while a call holds it: the
// blocked call has to notice by itself. It may ask Node-API, being on the environment's own thread.
kelvra::WaitCheck leave_check(napi_env env) {
  return kelvra::WaitCheck{[env] { return environment_leaving(env); }, kLeaveCheckInterval};
}

}  // namespace

std::expected<BorrowedBuffer, NapiError> BorrowedBuffer::take(napi_env env, napi_value value) {
  auto reference = create_reference(env, value, 1, "Failed to create reference from Buffer");
  if (!reference) return std::unexpected(std::move(reference.error()));
  BorrowedBuffer buffer(std::move(*reference));
  void* data = nullptr;
  size_t length = 0;
  napi_status status = napi().napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to get Buffer pointer and length"));
  if (length > 0) buffer.bytes_ = std::span(static_cast<const std::byte*>(data), length);
  return buffer;
}

std::expected<std::optional<kelvra::PendingWrite>, NapiError> take_output_write(napi_env env,
                                                                               napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto box = unwrap_output_bridge(env, call->self);
  if (!box) return std::unexpected(std::move(box.error()));
  auto buffer = BorrowedBuffer::take(env, call->args[0]);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto write = kelvra::prepare_output_write((*box)->state, buffer->bytes());
  if (!write) return std::unexpected(kelvra::audio_error_to_js_error(std::move(write.error())));
  return std::move(*write);
}

napi_value output_write(napi_env env, napi_callback_info info) {
  auto write = take_output_write(env, info);
  if (!write) return throw_failure(env, write.error());
  // May block while 32 chunks wait or earlier writes are pending, until the environment begins to
  // leave at the latest; the session cannot go meanwhile, since only this thread stops it.
  if (*write) {
    const kelvra::WaitCheck leaving = leave_check(env);
    if (auto queued = kelvra::finish_output_write(std::move(**write), &leaving); !queued) {
      return throw_failure(env, kelvra::audio_error_to_js_error(std::move(queued.error())));
    }
  }
  return return_undefined(env);
}

napi_value output_drain(napi_env env, napi_callback_info info) {
  auto state = this_output_state(env, info);
  if (!state) return throw_failure(env, state.error());
  const kelvra::WaitCheck leaving = leave_check(env);
  kelvra::drain_output(**state, &leaving);
  return return_undefined(env);
}

napi_value output_stop(napi_env env, napi_callback_info info) {
  auto state = this_output_state(env, info);
  if (!state) return throw_failure(env, state.error());
  kelvra::stop_output_session(**state);
  return return_undefined(env);
}

napi_value output_is_playing(napi_env env, napi_callback_info info) {
  auto state = this_output_state(env, info);
  if (!state) return throw_failure(env, state.error());
  return value_or_throw(env, js_bool(env, kelvra::output_is_playing(**state)));
}

}  // namespace kelvra_node
