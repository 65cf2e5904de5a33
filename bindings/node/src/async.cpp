// The Promise-returning methods: openAsync on both classes, writeAsync and drainAsync. Each call
// builds a task on the JavaScript thread, does its blocking part in a Node-API async work item on
// the thread pool, and settles its Promise in the complete step, back on the JavaScript thread.
// Execute steps never touch Node-API: they work on their task and write the result slot.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bridges.hpp"
#include "device.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "leaving.hpp"
#include "napi_table.hpp"
#include "options_js.hpp"
#include "output_js.hpp"
#include "registry.hpp"

namespace kelvra_node {

namespace {

// Ends the four call-step failure messages and the missing-constructor message.
constexpr const char* kAsyncStep = " in `queue_async_work`";
constexpr const char* kConversionStep = " in `to_napi_value`";

// 0 pending, 1 done, 2 aborted. Nothing here marks a cell aborted; the complete step honours it.
enum : uint8_t { kPending = 0, kDone = 1, kAborted = 2 };
using StatusCell = std::shared_ptr<std::atomic<uint8_t>>;

struct CaptureOpenTask {
  std::optional<kelvra::KelvraOptions> options;
};
struct OutputOpenTask {
  std::optional<kelvra::KelvraOutputOptions> options;
};
struct OutputDrainTask {
  std::optional<kelvra::OutputWriter> writer;
};
struct OutputWriteTask {
  std::optional<kelvra::OutputWriter> writer;
  std::optional<std::vector<float>> samples;
  // Taken in the call step, so that writes reach the queue in the order of the calls whichever
  // pool thread runs them. Released unserved (a cancelled item), it gives its place up.
  std::optional<kelvra::OutputTurn> turn;
};

template <typename Task, typename Value>
struct AsyncWorkRecord {
  Task task;
  StatusCell status;
  napi_deferred deferred = nullptr;
  std::optional<std::expected<Value, NapiError>> result;
  napi_async_work work = nullptr;
};

using CaptureOpenRecord = AsyncWorkRecord<CaptureOpenTask, kelvra::CaptureSetup>;
using OutputOpenRecord = AsyncWorkRecord<OutputOpenTask, kelvra::OutputSetup>;
using OutputDrainRecord = AsyncWorkRecord<OutputDrainTask, std::monostate>;
using OutputWriteRecord = AsyncWorkRecord<OutputWriteTask, std::monostate>;

// Second half of every call step: the Promise, the work item, and the queueing.
template <typename Record>
napi_value queue_async_work(napi_env env, std::unique_ptr<Record> record, napi_async_execute_callback execute,
                            napi_async_complete_callback complete) {
  napi_value undefined = nullptr;
  napi_status status = napi().napi_get_undefined(env, &undefined);
  if (status != napi_ok) {
    throw_error(env, napi_call_error(status, std::string("Get undefined failed") + kAsyncStep));
    return nullptr;
  }
  napi_value promise = nullptr;
  status = napi().napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) {
    throw_error(env, napi_call_error(status, std::string("Create promise failed") + kAsyncStep));
    return nullptr;
  }
  StatusCell cell = std::make_shared<std::atomic<uint8_t>>(kPending);
  record->status = cell;
  status = napi().napi_create_async_work(env, promise, undefined, execute, complete, record.get(), &record->work);
  if (status != napi_ok) {
    // The Promise was never handed out; leaving it unsettled raises no unhandled rejection.
    throw_error(env, napi_call_error(status, std::string("Create async work failed") + kAsyncStep));
    return nullptr;
  }
  status = napi().napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    napi().napi_delete_async_work(env, record->work);
    throw_error(env, napi_call_error(status, std::string("Queue async work failed") + kAsyncStep));
    return nullptr;
  }
  record.release();  // the host owns it until the complete step
  return promise;
}

void mark(const StatusCell& cell, uint8_t value) { cell->store(value, std::memory_order_relaxed); }

// "AbortError" for a work item that the host cancelled before it ran.
std::expected<napi_value, NapiError> abort_error(napi_env env) {
  napi_value code = nullptr, message = nullptr, name = nullptr, error = nullptr;
  napi_status status = napi().napi_create_string_utf8(env, "Cancelled", NAPI_AUTO_LENGTH, &code);
  if (status == napi_ok) status = napi().napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &message);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to create napi string value"));
  status = napi().napi_create_error(env, code, message, &error);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to create napi error"));
  status = napi().napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) status = napi().napi_set_named_property(env, error, "name", name);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, "Failed to set name of AbortError"));
  return error;
}

// The complete step shared by all four methods. `settle` turns a successful result slot into the
// value to resolve with, or an error to reject with.
template <typename Record, typename Settle>
void complete_async_work(napi_env env, napi_status status, void* data, Settle settle) {
  std::unique_ptr<Record> record(static_cast<Record*>(data));
  napi_deferred deferred = std::exchange(record->deferred, nullptr);
  napi_async_work work = std::exchange(record->work, nullptr);

  if (status == napi_cancelled) {
    auto error = abort_error(env);
    if (!error) {
      throw_error(env, error.error());
    } else if (napi_status s = napi().napi_reject_deferred(env, deferred, *error); s != napi_ok) {
      throw_error(env, napi_call_error(s, "Reject AbortError failed"));
    }
  } else if (record->status->load(std::memory_order_relaxed) == kAborted) {
    mark(record->status, kDone);
  } else if (status != napi_ok) {
    record->result.reset();
    if (napi_status s = reject_with(env, deferred, napi_call_error(status, "")); s != napi_ok) {
      throw_error(env, napi_call_error(s, "Reject promise failed"));
    }
  } else {
    std::expected<napi_value, NapiError> outcome =
        record->result && !record->result->has_value() ? std::unexpected(std::move(record->result->error()))
                                                       : settle(env, *record);
    if (outcome) {
      if (napi_status s = napi().napi_resolve_deferred(env, deferred, *outcome); s != napi_ok) {
        throw_error(env, napi_call_error(s, "Resolve promise failed"));
      } else {
        mark(record->status, kDone);
      }
    } else if (napi_status s = reject_with(env, deferred, outcome.error()); s != napi_ok) {
      throw_error(env, napi_call_error(s, "Reject promise failed"));
    } else {
      mark(record->status, kDone);
    }
  }

  record->task = {};
  record->result.reset();
  if (napi_status s = napi().napi_delete_async_work(env, work); s != napi_ok) {
    throw_error(env, napi_call_error(s, "Delete async work failed"));
  }
}

// --- openAsync ---------------------------------------------------------------------------------

struct ClassNames {
  const char* js;      // in the registry and in the missing-constructor message
  const char* native;  // in the messages of the Node-API steps
};
constexpr ClassNames kCaptureNames{"KelvraBridge", "kelvra_node::KelvraBridge"};
constexpr ClassNames kOutputNames{"KelvraOutputBridge", "kelvra_node::KelvraOutputBridge"};

// An instance through the class's own stored constructor, so a subclass's openAsync still gives the
// base class; the constructor sees the flag and leaves the state to us.
std::expected<napi_value, NapiError> create_instance(napi_env env, const ClassNames& names,
                                                     std::unique_ptr<WrappedState> state) {
  auto reference = constructor_reference(names.js);
  if (!reference) {
    return std::unexpected(NapiError::invalid_arg(std::string("Failed to get constructor of class `") + names.js +
                                                  "`" + kConversionStep));
  }
  napi_value constructor = nullptr;
  napi_status status = napi().napi_get_reference_value(env, *reference, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    return std::unexpected(napi_call_error(status == napi_ok ? napi_generic_failure : status,
                                           std::string("Failed to get constructor reference of class `") +
                                               names.native + "`"));
  }
  napi_value object = nullptr;
  set_constructing_from_native(true);
  status = napi().napi_new_instance(env, constructor, 0, nullptr, &object);
  set_constructing_from_native(false);
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, std::string("Failed to construct class `") + names.native + "`"));
  }
  status = attach_state(env, object, std::move(state));
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, std::string("Failed to wrap native object of class `") + names.native + "`"));
  }
  return object;
}

void capture_open_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<CaptureOpenRecord*>(data);
  record->result.emplace(kelvra::resolve_capture_config(std::exchange(record->task.options, std::nullopt)));
}

void capture_open_task_complete(napi_env env, napi_status status, void* data) {
  complete_async_work<CaptureOpenRecord>(env, status, data, [](napi_env e, CaptureOpenRecord& record) -> std::expected<napi_value, NapiError> {
    if (!record.result) return std::unexpected(NapiError::generic("openAsync completed without running"));
    auto box = std::make_unique<CaptureBridgeBox>(kelvra::new_capture_bridge_state(std::move(**record.result)));
    return create_instance(e, kCaptureNames, std::move(box));
  });
}

void output_open_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<OutputOpenRecord*>(data);
  record->result.emplace(kelvra::resolve_output_config(std::exchange(record->task.options, std::nullopt)));
}

void output_open_task_complete(napi_env env, napi_status status, void* data) {
  complete_async_work<OutputOpenRecord>(env, status, data, [](napi_env e, OutputOpenRecord& record) -> std::expected<napi_value, NapiError> {
    if (!record.result) return std::unexpected(NapiError::generic("openAsync completed without running"));
    auto box = std::make_unique<OutputBridgeBox>(kelvra::new_output_bridge_state(std::move(**record.result)));
    return create_instance(e, kOutputNames, std::move(box));
  });
}

// --- writeAsync / drainAsync ----------------------------------------------------------------------

std::expected<napi_value, NapiError> settle_undefined(napi_env env) {
  // Its error is "Failed to create napi undefined value" with the failing call's status.
  return js_undefined(env);
}

void output_write_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<OutputWriteRecord*>(data);
  auto samples = std::exchange(record->task.samples, std::nullopt);
  auto turn = std::exchange(record->task.turn, std::nullopt);
  if (!record->task.writer || !samples) {
    record->result.emplace(std::monostate{});
    return;
  }
  auto queued = turn ? kelvra::queue_samples(*record->task.writer, std::move(*turn), std::move(*samples))
                     : kelvra::queue_samples(*record->task.writer, std::move(*samples));
  if (queued) {
    record->result.emplace(std::monostate{});
  } else {
    record->result.emplace(std::unexpected(kelvra::audio_error_to_js_error(std::move(queued.error()))));
  }
}

void output_write_task_complete(napi_env env, napi_status status, void* data) {
  note_output_work_completed();
  complete_async_work<OutputWriteRecord>(env, status, data,
                                         [](napi_env e, OutputWriteRecord&) { return settle_undefined(e); });
}

void output_drain_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<OutputDrainRecord*>(data);
  if (record->task.writer) kelvra::wait_for_drain(*record->task.writer);
  record->result.emplace(std::monostate{});
}

void output_drain_task_complete(napi_env env, napi_status status, void* data) {
  note_output_work_completed();
  complete_async_work<OutputDrainRecord>(env, status, data,
                                         [](napi_env e, OutputDrainRecord&) { return settle_undefined(e); });
}

// Counts a queued writeAsync or drainAsync item (a Promise came back) until its complete step.
napi_value queued_output_work(napi_value promise) {
  if (promise != nullptr) note_output_work_queued();
  return promise;
}

}  // namespace

napi_value capture_open_async(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_error(env, call.error()), nullptr;
  auto options = read_capture_options(env, call->args[0]);
  if (!options) return throw_error(env, options.error()), nullptr;
  auto record = std::make_unique<CaptureOpenRecord>();
  record->task.options = std::move(*options);
  return queue_async_work(env, std::move(record), capture_open_task_execute, capture_open_task_complete);
}

napi_value output_open_async(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_error(env, call.error()), nullptr;
  auto options = read_output_options(env, call->args[0]);
  if (!options) return throw_error(env, options.error()), nullptr;
  auto record = std::make_unique<OutputOpenRecord>();
  record->task.options = std::move(*options);
  return queue_async_work(env, std::move(record), output_open_task_execute, output_open_task_complete);
}

napi_value output_write_async(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_error(env, call.error()), nullptr;
  auto box = unwrap_output_bridge(env, call->self);
  if (!box) return throw_error(env, box.error()), nullptr;
  kelvra::OutputBridgeState& state = (*box)->state;

  auto buffer = BorrowedBuffer::take(env, call->args[0]);
  if (!buffer) return throw_error(env, buffer.error()), nullptr;
  auto record = std::make_unique<OutputWriteRecord>();
  if (!buffer->bytes().empty()) {
    if (auto opened = kelvra::ensure_output_session(state); !opened) {
      buffer->release();
      return throw_error(env, kelvra::audio_error_to_js_error(std::move(opened.error()))), nullptr;
    }
    record->task.samples = convert_written_bytes(state.format, buffer->bytes());
    record->task.writer = state.writer;
    record->task.turn = state.writer->sender.take_turn();
  }
  buffer->release();
  return queued_output_work(
      queue_async_work(env, std::move(record), output_write_task_execute, output_write_task_complete));
}

napi_value output_drain_async(napi_env env, napi_callback_info info) {
  auto self = get_this(env, info);
  if (!self) return throw_error(env, self.error()), nullptr;
  auto box = unwrap_output_bridge(env, *self);
  if (!box) return throw_error(env, box.error()), nullptr;
  auto record = std::make_unique<OutputDrainRecord>();
  record->task.writer = (*box)->state.writer;
  return queued_output_work(
      queue_async_work(env, std::move(record), output_drain_task_execute, output_drain_task_complete));
}

}  // namespace kelvra_node
