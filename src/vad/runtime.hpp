// Process-wide ONNX Runtime state: the library opened at run time (never unloaded), its API table,
// the two start-up cells and the one shared environment that every session holds a reference to.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "utf8.hpp"
#include "vad/ort_api.hpp"

namespace kelvra::vad {

// The start-up step of new_silero_vad: loads and checks the runtime once per process. A path given
// after a successful start-up is ignored; a failed start-up leaves nothing behind, so the next
// detector tries again with its own path.
std::expected<void, AudioError> ensure_onnx_runtime(std::optional<std::string> library_path);

// Loads the library (the path, else ORT_DYLIB_PATH, else "libonnxruntime.so") unless one is loaded,
// and records the environment options.
std::expected<void, OrtError> init_onnx_runtime(const std::optional<std::string>& library_path);

// Opens one library file, checks its entry point and version, and keeps it for the process.
std::expected<void, OrtError> load_runtime_library(const std::string& name);

// The API table of the loaded library. Only valid after a successful start-up.
const ort::Api& onnx_runtime_api();

// The shared OrtEnv. Its reference count is what keeps it alive: the process holds one until exit
// and every session holds one, so whichever goes last releases it, on whatever thread that is.
class OrtEnvironment {
 public:
  explicit OrtEnvironment(ort::OrtEnv* env) : env_(env) {}
  ~OrtEnvironment();
  OrtEnvironment(const OrtEnvironment&) = delete;
  OrtEnvironment& operator=(const OrtEnvironment&) = delete;
  ort::OrtEnv* get() const { return env_; }

 private:
  ort::OrtEnv* env_;
};

// A new reference to the shared environment, created on first use (log level from ORT_LOG).
std::expected<std::shared_ptr<OrtEnvironment>, OrtError> onnx_environment();

// The log level of a new environment, from ORT_LOG: exactly "verbose", "info", "warning" or "fatal";
// anything else, or no variable, gives the error level.
ort::LoggingLevel log_level_from_environment();

// Drops the process's reference to the environment; runs once at process exit.
void release_onnx_environment();

// Whether a start-up has succeeded in this process (runtime_init_path is set).
bool onnx_runtime_started();
// The id of the process that performed the first successful start-up, once it is recorded.
std::optional<uint32_t> runtime_init_pid();

// The id of the calling process, as getpid() gives it. The window step asks for it on every call,
// and on virtual machines a system call there costs the run that follows several microseconds of
// refilled caches, so after the first call in a process the id is read from a page that the kernel
// clears in every child it forks (whatever made the fork: fork(), _Fork(), a raw system call).
// Where the kernel cannot mark such a page, every call asks the kernel.
uint32_t current_process_id();

// Turns a failing status into our error value (its message, made valid UTF-8) and releases it.
OrtError take_status_error(ort::OrtStatus* status);

// Whether the path names a regular file, following symbolic links: the one test for every file we
// hand to dlopen or to the runtime. A FIFO, directory or device names no usable file (opening a FIFO
// blocks until some writer comes, for ever if none does). A path holding a NUL names no file either:
// cut at the NUL it would name another one, which must not be used.
bool names_regular_file(std::string_view path);

// For a start-up that will run on another thread (openAsync's, on the thread pool): sets the
// runtime's telemetry default, ORT_DISABLE_TELEMETRY=1 unless the variable is set already (whatever
// its value), now, on the calling JavaScript thread. It writes only while no library is loaded and
// under the lock that serialises every environment access of the start-ups, and it never waits for
// that lock: when the lock is busy (a start-up on another thread holding it, perhaps for a long
// dlopen, or a try_lock failing spuriously) it writes nothing. Until one early write has set the
// default, every start-up sets it itself under the lock, before its dlopen; after one has, which
// happens at most once per process, no start-up writes it.
void disable_runtime_telemetry_ahead_of_start_up();

// Parses the second dot-separated field of a runtime version text ("1.30.0" gives 30); none when
// the field is missing, empty, not a plain decimal (one leading '+' allowed) or above 2^32 - 1.
std::optional<uint32_t> runtime_minor_version(std::string_view version);

}  // namespace kelvra::vad
