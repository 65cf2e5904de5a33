// The playback members of KelvraOutputBridge: write, drain, stop and the isPlaying getter.
#include "bridges.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "napi_table.hpp"
#include "output_js.hpp"
#include "pcm.hpp"

namespace kelvra_node {

std::expected<BorrowedBuffer, NapiError> BorrowedBuffer::take(napi_env env, napi_value value) {
  napi_ref reference = nullptr;
  napi_status status = napi().napi_create_reference(env, value, 1, &reference);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to create reference from Buffer"));
  BorrowedBuffer buffer(env, reference);
  void* data = nullptr;
  size_t length = 0;
  status = napi().napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to get Buffer pointer and length"));
  if (length > 0) buffer.bytes_ = std::span(static_cast<const std::byte*>(data), length);
  return buffer;
}

BorrowedBuffer::BorrowedBuffer(BorrowedBuffer&& other) noexcept
    : env_(other.env_), reference_(other.reference_), bytes_(other.bytes_) {
  other.reference_ = nullptr;
  other.bytes_ = {};
}

void BorrowedBuffer::release() {
  bytes_ = {};
  if (!reference_) return;
  uint32_t count = 0;
  napi().napi_reference_unref(env_, reference_, &count);
  napi().napi_delete_reference(env_, reference_);
  reference_ = nullptr;
}

std::vector<float> convert_written_bytes(kelvra::SampleFormat format, std::span<const std::byte> bytes) {
  return format == kelvra::SampleFormat::Float32 ? kelvra::float32_bytes_to_samples(bytes)
                                                 : kelvra::int16_bytes_to_samples(bytes);
}

namespace {

napi_value return_undefined(napi_env env) {
  auto value = js_undefined(env);
  if (!value) {
    throw_error(env, value.error());
    return nullptr;
  }
  return *value;
}

}  // namespace

napi_value output_write(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_error(env, call.error()), nullptr;
  auto box = unwrap_output_bridge(env, call->self);
  if (!box) return throw_error(env, box.error()), nullptr;
  kelvra::OutputBridgeState& state = (*box)->state;

  auto buffer = BorrowedBuffer::take(env, call->args[0]);
  if (!buffer) return throw_error(env, buffer.error()), nullptr;
  if (buffer->bytes().empty()) {
    buffer->release();
    return return_undefined(env);
  }
  if (auto opened = kelvra::ensure_output_session(state); !opened) {
    buffer->release();
    return throw_error(env, kelvra::audio_error_to_js_error(std::move(opened.error()))), nullptr;
  }
  std::vector<float> samples = convert_written_bytes(state.format, buffer->bytes());
  buffer->release();

  // May block while 32 chunks wait; the session cannot go meanwhile, since only this thread stops it.
  if (auto queued = kelvra::queue_samples(state.session->queue, std::move(samples)); !queued) {
    return throw_error(env, kelvra::audio_error_to_js_error(std::move(queued.error()))), nullptr;
  }
  return return_undefined(env);
}

napi_value output_drain(napi_env env, napi_callback_info info) {
  auto self = get_this(env, info);
  if (!self) return throw_error(env, self.error()), nullptr;
  auto box = unwrap_output_bridge(env, *self);
  if (!box) return throw_error(env, box.error()), nullptr;
  kelvra::OutputBridgeState& state = (*box)->state;
  if (state.session) kelvra::wait_for_drain(state.session->queue);
  return return_undefined(env);
}

napi_value output_stop(napi_env env, napi_callback_info info) {
  auto self = get_this(env, info);
  if (!self) return throw_error(env, self.error()), nullptr;
  auto box = unwrap_output_bridge(env, *self);
  if (!box) return throw_error(env, box.error()), nullptr;
  kelvra::stop_output_session((*box)->state);
  return return_undefined(env);
}

napi_value output_is_playing(napi_env env, napi_callback_info info) {
  auto self = get_this(env, info);
  if (!self) return throw_error(env, self.error()), nullptr;
  auto box = unwrap_output_bridge(env, *self);
  if (!box) return throw_error(env, box.error()), nullptr;
  auto value = js_bool(env, kelvra::output_is_playing((*box)->state));
  if (!value) return throw_error(env, value.error()), nullptr;
  return *value;
}

}  // namespace kelvra_node
