// Leaving an environment without waiting for audio.
//
// A pending writeAsync() or drainAsync() holds a thread-pool thread while it waits for the device,
// and Node waits for such work before an environment goes, earlier than any clean-up hook runs:
// - process.exit() sets process._exiting, emits the process 'exit' event and calls
//   process.reallyExit(), looked up on `process` at that moment. On the main thread that stops every
//   worker, one after the other, and joins the thread pool before exit(), with no JavaScript;
//   atexit handlers and clean-up hooks come after that or never. In a worker it stops the worker.
// - An uncaught exception ends the process (or the worker) the same way after emitting 'exit', but
//   without reallyExit().
// - worker.terminate(), and the workers that the main thread's exit stops, run no JavaScript; the
//   teardown waits for the worker's pool work before its clean-up hooks, turning the worker's
//   event loop meanwhile. A prepare handle runs on each turn (before the loop sleeps) and sees the
//   environment leaving: Node-API then refuses to call into JavaScript.
// So the exit step is hooked twice, and neither depends on what the program does to its listeners:
// reallyExit() is wrapped (removed 'exit' listeners do not matter), and the 'exit' listener is put
// before every listener added so far (one of them that throws does not skip it). Only a listener
// put in front of ours later that throws skips both.
//
// Each hook ends the waits of every output session of the environment, as stop() does (flag
// cleared, waiters woken), so waiting writers reject and drains resolve at once. The sessions are
// those that the process's OutputRegistry holds for the environment's thread: it records each one
// with the thread that opened it. The main thread's exit ends those of every environment, and
// closes the sessions recorded after it from the start: its workers are stopped one after the
// other, and a stopped worker's queued pool work would otherwise wait behind the waits of the
// workers still running. Any other environment's leaving ends its own sessions' waits only.
// The streams themselves are released later, by the finalizers.
#include "leaving.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <thread>

#include "napi_table.hpp"
#include "output_registry.hpp"

namespace kelvra_node {

namespace {

// The few libuv calls the loop-turn hook needs, looked up in the host like the Node-API table.
// Handles are opaque storage of uv_handle_size(); only `data`, the first field of every libuv
// handle, is read.
using UvHandle = void;
using UvCallback = void (*)(UvHandle*);
struct UvFunctions {
  size_t (*handle_size)(int type);
  int (*prepare_init)(uv_loop_s* loop, UvHandle* handle);
  int (*prepare_start)(UvHandle* handle, UvCallback callback);
  void (*unref)(UvHandle* handle);
  void (*close)(UvHandle* handle, UvCallback callback);
};
constexpr int kUvPrepare = 9;  // UV_PREPARE of uv_handle_type, fixed for libuv 1.x

const std::optional<UvFunctions>& uv() {
  static const std::optional<UvFunctions> functions = []() -> std::optional<UvFunctions> {
    UvFunctions f{};
    f.handle_size = reinterpret_cast<decltype(f.handle_size)>(dlsym(RTLD_DEFAULT, "uv_handle_size"));
    f.prepare_init = reinterpret_cast<decltype(f.prepare_init)>(dlsym(RTLD_DEFAULT, "uv_prepare_init"));
    f.prepare_start = reinterpret_cast<decltype(f.prepare_start)>(dlsym(RTLD_DEFAULT, "uv_prepare_start"));
    f.unref = reinterpret_cast<decltype(f.unref)>(dlsym(RTLD_DEFAULT, "uv_unref"));
    f.close = reinterpret_cast<decltype(f.close)>(dlsym(RTLD_DEFAULT, "uv_close"));
    if (!f.handle_size || !f.prepare_init || !f.prepare_start || !f.unref || !f.close) return std::nullopt;
    return f;
  }();
  return functions;
}

thread_local uint64_t t_pending_output_work = 0;

// Node runs its main environment on the thread that started the process and every worker on a
// thread of its own, and the kernel gives a process's first thread the process's id as its thread
// id. That holds whichever environment loads the module first (a worker may load it before the
// main thread does, or alone). A host that runs its main environment on another thread has it
// taken for a worker: its exit then ends that environment's own waits only, never too many.
bool on_main_thread() { return ::gettid() == ::getpid(); }

// Every hook runs on the leaving environment's own thread, the thread its sessions were recorded
// with.
void end_waits_on_leaving() {
  if (on_main_thread()) {
    kelvra::output_registry().end_every_wait();
  } else {
    kelvra::output_registry().end_waits_of(std::this_thread::get_id());
  }
}

struct LoopWatch {
  napi_env env = nullptr;
  UvHandle* handle = nullptr;
  napi_async_cleanup_hook_handle cleanup = nullptr;
};

LoopWatch* watch_of(UvHandle* handle) { return *static_cast<LoopWatch**>(handle); }

void on_loop_turn(UvHandle* handle) {
  if (t_pending_output_work == 0) return;
  if (environment_leaving(watch_of(handle)->env)) end_waits_on_leaving();
}

void on_watch_closed(UvHandle* handle) {
  LoopWatch* watch = watch_of(handle);
  napi().napi_remove_async_cleanup_hook(watch->cleanup);
  ::operator delete(handle);
  delete watch;
}

// The loop must not be closed with our handle open: the environment's clean-up waits for this
// hook until the handle's close has completed.
void close_watch(napi_async_cleanup_hook_handle cleanup, void* data) {
  auto* watch = static_cast<LoopWatch*>(data);
  watch->cleanup = cleanup;
  uv()->close(watch->handle, on_watch_closed);
}

void install_loop_watch(napi_env env) {
  if (!uv()) return;
  uv_loop_s* loop = nullptr;
  if (napi().napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* watch = new LoopWatch{env};
  watch->handle = ::operator new(uv()->handle_size(kUvPrepare));
  if (uv()->prepare_init(loop, watch->handle) != 0) {
    ::operator delete(watch->handle);
    delete watch;
    return;
  }
  *static_cast<LoopWatch**>(watch->handle) = watch;
  uv()->prepare_start(watch->handle, on_loop_turn);
  uv()->unref(watch->handle);  // it must not keep the loop alive
  if (napi().napi_add_async_cleanup_hook(env, close_watch, watch, nullptr) != napi_ok) {
    // Nothing would close it before the loop goes: close it now and do without.
    uv()->close(watch->handle, [](UvHandle* h) {
      delete watch_of(h);
      ::operator delete(h);
    });
  }
}

// An odd `process` must not fail the module's load.
void clear_pending_exception(napi_env env) {
  bool pending = false;
  if (napi().napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi().napi_get_and_clear_last_exception(env, &ignored);
  }
}

napi_value on_process_exit(napi_env /*env*/, napi_callback_info /*info*/) {
  end_waits_on_leaving();
  return nullptr;
}

bool get_process_function(napi_env env, napi_value process, const char* name, napi_value* function) {
  napi_valuetype type = napi_undefined;
  if (napi().napi_get_named_property(env, process, name, function) != napi_ok) return false;
  return napi().napi_typeof(env, *function, &type) == napi_ok && type == napi_function;
}

bool prepend_exit_listener(napi_env env, napi_value process) {
  napi_value prepend = nullptr, listener = nullptr, name = nullptr;
  if (!get_process_function(env, process, "prependListener", &prepend)) return false;
  if (napi().napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &name) != napi_ok) return false;
  if (napi().napi_create_function(env, "", 0, on_process_exit, nullptr, &listener) != napi_ok) return false;
  napi_value args[] = {name, listener};
  napi_value result = nullptr;
  return napi().napi_call_function(env, process, prepend, 2, args, &result) == napi_ok;
}

// The wrapper is JavaScript, so that nothing of ours stands between process.exit() and the original:
// `leave` makes no Node-API call, and what it may throw does not keep the original from running.
// Reflect.apply is taken at load, out of reach of what the program does to it later; without it
// nothing is wrapped.
constexpr char kReallyExitFactory[] = R"((function (original, leave) {
  const apply = Reflect.apply;
  if (typeof apply !== 'function') throw new TypeError('Reflect.apply is not a function');
  return function reallyExit(...args) {
    try {
      leave();
    } finally {
      return apply(original, this, args);
    }
  };
}))";

bool wrap_really_exit(napi_env env, napi_value process) {
  napi_value original = nullptr, source = nullptr, factory = nullptr, leave = nullptr, undefined = nullptr;
  if (!get_process_function(env, process, "reallyExit", &original)) return false;
  if (napi().napi_create_string_utf8(env, kReallyExitFactory, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi().napi_run_script(env, source, &factory) != napi_ok ||
      napi().napi_create_function(env, "leave", NAPI_AUTO_LENGTH, on_process_exit, nullptr, &leave) != napi_ok ||
      napi().napi_get_undefined(env, &undefined) != napi_ok) {
    return false;
  }
  napi_value args[] = {original, leave};
  napi_value wrapper = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi().napi_call_function(env, undefined, factory, std::size(args), args, &wrapper) != napi_ok ||
      napi().napi_typeof(env, wrapper, &type) != napi_ok || type != napi_function) {
    return false;
  }
  return napi().napi_set_named_property(env, process, "reallyExit", wrapper) == napi_ok;
}

void install_exit_hooks(napi_env env) {
  napi_value global = nullptr, process = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi().napi_get_global(env, &global) != napi_ok ||
      napi().napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi().napi_typeof(env, process, &type) != napi_ok || type != napi_object) {
    clear_pending_exception(env);
    return;
  }
  // Each is worth having without the other.
  if (!prepend_exit_listener(env, process)) clear_pending_exception(env);
  if (!wrap_really_exit(env, process)) clear_pending_exception(env);
}

}  // namespace

void install_leave_hooks(napi_env env) {
  install_exit_hooks(env);
  install_loop_watch(env);
}

bool environment_leaving(napi_env env) {
  // Refused before any argument is looked at: napi_invalid_arg for the missing function while the
  // environment may run JavaScript, napi_pending_exception (or napi_cannot_run_js) once it leaves.
  // No JavaScript runs either way.
  napi_status status = napi().napi_call_function(env, nullptr, nullptr, 0, nullptr, nullptr);
  return status == napi_pending_exception || status == napi_cannot_run_js;
}

void note_output_work_queued() { ++t_pending_output_work; }
void note_output_work_completed() {
  if (t_pending_output_work > 0) --t_pending_output_work;
}

}  // namespace kelvra_node
