// The Promise-returning methods: openAsync on both classes, writeAsync and drainAsync. Each call
// builds a task on the JavaScript thread, does its blocking part in a Node-API async work item on
// the thread pool, and settles its Promise in the complete step, back on the JavaScript thread.
// Execute steps never touch Node-API: they work on their task and write the result slot.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridges.hpp"
#include "device.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "leaving.hpp"
#include "napi_owners.hpp"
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

// Each holds a turn taken in the call step, so that writes and drains reach the queue in the order
// of the calls whichever pool thread runs them. Released unserved (a cancelled item), a turn gives
// its place up.
struct OutputDrainTask {
  std::optional<kelvra::PendingDrain> drain;
};
struct OutputWriteTask {
  std::optional<kelvra::PendingWrite> write;
};

// What one call leaves with the host until its complete step: the work item goes with the record.
template <typename Task, typename Value>
struct AsyncWorkRecord {
  Task task;
  StatusCell status;
  napi_deferred deferred = nullptr;
  std::optional<std::expected<Value, NapiError>> result;
  OwnedAsyncWork work;
};

using OutputDrainRecord = AsyncWorkRecord<OutputDrainTask, std::monostate>;
using OutputWriteRecord = AsyncWorkRecord<OutputWriteTask, std::monostate>;

// Second half of every call step: the Promise, the work item, and the queueing.
template <typename Record>
napi_value queue_async_work(napi_env env, std::unique_ptr<Record> record, napi_async_execute_callback execute,
                            napi_async_complete_callback complete) {
  napi_value undefined = nullptr;
  napi_status status = napi().napi_get_undefined(env, &undefined);
  if (status != napi_ok) return throw_failure(env, napi_call_error(status, std::string("Get undefined failed") + kAsyncStep));
  napi_value promise = nullptr;
  status = napi().napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) return throw_failure(env, napi_call_error(status, std::string("Create promise failed") + kAsyncStep));
  StatusCell cell = std::make_shared<std::atomic<uint8_t>>(kPending);
  record->status = cell;
  napi_async_work work = nullptr;
  status = napi().napi_create_async_work(env, promise, undefined, execute, complete, record.get(), &work);
  if (status != napi_ok) {
    // The Promise was never handed out; leaving it unsettled raises no unhandled rejection.
    return throw_failure(env, napi_call_error(status, std::string("Create async work failed") + kAsyncStep));
  }
  record->work = OwnedAsyncWork(env, work);
  status = napi().napi_queue_async_work(env, record->work.get());
  // Unqueued, the work item goes with the record.
  if (status != napi_ok) return throw_failure(env, napi_call_error(status, std::string("Queue async work failed") + kAsyncStep));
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
  if (napi_status s = record->work.reset(); s != napi_ok) {
    throw_error(env, napi_call_error(s, "Delete async work failed"));
  }
}

// --- openAsync ---------------------------------------------------------------------------------

// An instance through the class's own stored constructor, so a subclass's openAsync still gives the
// base class; the constructor sees the flag and leaves the state to us.
template <typename Kind>
std::expected<napi_value, NapiError> create_instance(napi_env env, std::unique_ptr<WrappedState> state) {
  auto reference = constructor_reference(Kind::js_name);
  if (!reference) {
    return std::unexpected(NapiError::invalid_arg(std::string("Failed to get constructor of class `") + Kind::js_name +
                                                  "`" + kConversionStep));
  }
  napi_value constructor = nullptr;
  napi_status status = napi().napi_get_reference_value(env, *reference, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    return std::unexpected(napi_call_error(status == napi_ok ? napi_generic_failure : status,
                                           std::string("Failed to get constructor reference of class `") +
                                               Kind::native_name + "`"));
  }
  napi_value object = nullptr;
  set_constructing_from_native(true);
  status = napi().napi_new_instance(env, constructor, 0, nullptr, &object);
  set_constructing_from_native(false);
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, std::string("Failed to construct class `") + Kind::native_name + "`"));
  }
  status = attach_state(env, object, std::move(state));
  if (status != napi_ok) {
    return std::unexpected(
        napi_call_error(status, std::string("Failed to wrap native object of class `") + Kind::native_name + "`"));
  }
  return object;
}

template <typename Kind>
struct OpenTask {
  std::optional<typename Kind::Options> options;
};
template <typename Kind>
using OpenRecord = AsyncWorkRecord<OpenTask<Kind>, typename Kind::Setup>;

template <typename Kind>
void open_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<OpenRecord<Kind>*>(data);
  record->result.emplace(Kind::resolve(std::exchange(record->task.options, std::nullopt)));
}

template <typename Kind>
void open_task_complete(napi_env env, napi_status status, void* data) {
  complete_async_work<OpenRecord<Kind>>(
      env, status, data, [](napi_env e, OpenRecord<Kind>& record) -> std::expected<napi_value, NapiError> {
        if (!record.result) return std::unexpected(NapiError::generic("openAsync completed without running"));
        return create_instance<Kind>(e, Kind::box(std::move(**record.result)));
      });
}

template <typename Kind>
napi_value open_async(napi_env env, napi_callback_info info) {
  auto call = get_this_and_arg(env, info);
  if (!call) return throw_failure(env, call.error());
  auto options = Kind::read(env, call->args[0]);
  if (!options) return throw_failure(env, options.error());
  // Before the work is queued: the resolution may start the speech runtime on the pool thread.
  if constexpr (std::is_same_v<Kind, CaptureKind>) kelvra::prepare_capture_resolution(*options);
  auto record = std::make_unique<OpenRecord<Kind>>();
  record->task.options = std::move(*options);
  return queue_async_work(env, std::move(record), open_task_execute<Kind>, open_task_complete<Kind>);
}

// --- writeAsync / drainAsync ----------------------------------------------------------------------

std::expected<napi_value, NapiError> settle_undefined(napi_env env) {
  // Its error is "Failed to create napi undefined value" with the failing call's status.
  return js_undefined(env);
}

// The blocking part of writeAsync and drainAsync, on a pool thread.
std::expected<std::monostate, NapiError> run_output_task(OutputWriteTask& task) {
  auto write = std::exchange(task.write, std::nullopt);
  if (!write) return std::monostate{};
  if (auto queued = kelvra::finish_output_write(std::move(*write)); !queued) {
    return std::unexpected(kelvra::audio_error_to_js_error(std::move(queued.error())));
  }
  return std::monostate{};
}

std::expected<std::monostate, NapiError> run_output_task(OutputDrainTask& task) {
  if (task.drain) kelvra::wait_for_drain(task.drain->writer, std::move(task.drain->turn));
  return std::monostate{};
}

template <typename Record>
void output_task_execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<Record*>(data);
  record->result.emplace(run_output_task(record->task));
}

template <typename Record>
void output_task_complete(napi_env env, napi_status status, void* data) {
  note_output_work_completed();
  complete_async_work<Record>(env, status, data, [](napi_env e, Record&) { return settle_undefined(e); });
}

// Counts a queued writeAsync or drainAsync item (a Promise came back) until its complete step.
napi_value queued_output_work(napi_value promise) {
  if (promise != nullptr) note_output_work_queued();
  return promise;
}

}  // namespace

napi_value capture_open_async(napi_env env, napi_callback_info info) { return open_async<CaptureKind>(env, info); }

napi_value output_open_async(napi_env env, napi_callback_info info) { return open_async<OutputKind>(env, info); }

napi_value output_write_async(napi_env env, napi_callback_info info) {
  auto write = take_output_write(env, info);
  if (!write) return throw_failure(env, write.error());
  auto record = std::make_unique<OutputWriteRecord>();
  record->task.write = std::move(*write);
  return queued_output_work(queue_async_work(env, std::move(record), output_task_execute<OutputWriteRecord>,
                                             output_task_complete<OutputWriteRecord>));
}

napi_value output_drain_async(napi_env env, napi_callback_info info) {
  auto state = this_output_state(env, info);
  if (!state) return throw_failure(env, state.error());
  auto record = std::make_unique<OutputDrainRecord>();
  record->task.drain = kelvra::prepare_output_drain(**state);
  return queued_output_work(queue_async_work(env, std::move(record), output_task_execute<OutputDrainRecord>,
                                             output_task_complete<OutputDrainRecord>));
}

}  // namespace kelvra_node
