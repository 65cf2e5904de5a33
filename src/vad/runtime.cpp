#include "vad/runtime.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "vad/once_cell.hpp"
#include "version.hpp"

namespace kelvra::vad {

namespace {

struct LoadedLibrary {
  void* handle;
  const void* api_table;
};

struct EnvironmentOptions {
  const char* log_id;
  bool telemetry;
};

OnceCell<std::optional<std::string>>& init_path_cell() {
  static OnceCell<std::optional<std::string>> cell;
  return cell;
}
OnceCell<uint32_t>& init_pid_cell() {
  static OnceCell<uint32_t> cell;
  return cell;
}
OnceCell<LoadedLibrary>& library_cell() {
  static OnceCell<LoadedLibrary> cell;
  return cell;
}
OnceCell<EnvironmentOptions>& environment_options_cell() {
  static OnceCell<EnvironmentOptions> cell;
  return cell;
}

// Whether openAsync's early write has set the telemetry default. Read and written only under the
// library cell's lock.
bool& telemetry_set_ahead() {
  static bool set = false;
  return set;
}

// Sets ORT_DISABLE_TELEMETRY=1 unless the variable is set already, whatever its value: the runtime
// reads it when an environment is created, and its usage telemetry (on by default on Linux) crashes
// on long command lines, writes files into TMPDIR and the home directory and tries to upload events.
// Called only under the library cell's lock, while no library is loaded.
void disable_runtime_telemetry_unless_chosen() {
  // overwrite = 0: a value the user chose, even an empty one, stands.
  (void)::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
}

struct SharedEnvironmentSlot {
  std::mutex mutex;
  std::shared_ptr<OrtEnvironment> env;
  bool exit_hook_registered = false;
};
// Never destroyed: sessions may drop the last reference after static destruction has begun.
SharedEnvironmentSlot& environment_slot() {
  static auto* slot = new SharedEnvironmentSlot();
  return *slot;
}

// Directory of the running executable (for an add-on, the Node.js binary), if it can be read.
std::optional<std::string> executable_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      auto slash = path.rfind('/');
      if (slash == std::string::npos) return std::nullopt;
      return path.substr(0, slash);
    }
    buf.resize(buf.size() * 2);
  }
}

// The file dlopen is given: an absolute name as it is; otherwise the same name beside the
// executable when a regular file of that name is there, else the bare name so dlopen's own search
// applies.
std::string choose_library_file(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (auto dir = executable_directory()) {
    std::string candidate = *dir + "/" + name;
    if (names_regular_file(candidate)) return candidate;
  }
  return name;
}

std::expected<LoadedLibrary, OrtError> open_and_check(const std::string& name) {
  const std::string file = choose_library_file(name);
  // A name with a '/' is opened as that file, so it must be a regular one; without a '/' dlopen
  // searches its own directories.
  const bool names_no_library = file.find('/') != std::string::npos && !names_regular_file(file);
  // RTLD_LAZY alone: the runtime's symbols stay private to it (no RTLD_GLOBAL).
  void* handle = names_no_library ? nullptr : ::dlopen(file.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* reason = names_no_library || ::dlerror() != nullptr
                             ? "dlopen failed"
                             : "dlopen failed, but system did not report the error";
    return std::unexpected(OrtError{format_template("failed to load from `{}`: {}", {file, reason})});
  }
  auto fail = [handle](std::string message) {
    ::dlclose(handle);
    return std::unexpected(OrtError{std::move(message)});
  };
  void* symbol = ::dlsym(handle, ort::kGetApiBaseSymbol);
  if (symbol == nullptr) return fail("expected `OrtGetApiBase` to be present in libonnxruntime");

  auto get_api_base = reinterpret_cast<ort::GetApiBaseFn>(symbol);
  const ort::ApiBase* base = get_api_base();
  if (base == nullptr || base->get_version_string == nullptr || base->get_api == nullptr) {
    return fail(format_template("`OrtGetApiBase` of the ONNX Runtime binary found at `{}` returned no usable API base",
                                {file}));
  }
  const char* raw_version = base->get_version_string();
  const std::string version = utf8_lossy(raw_version != nullptr ? std::string_view(raw_version) : std::string_view());
  auto minor = runtime_minor_version(version);
  if (!minor || *minor < ort::kApiVersion) {
    std::string heading = "kelvra ONNX Runtime loader " + std::string(kKelvraVersion) + " ";
    return fail(heading +
                format_template("is not compatible with the ONNX Runtime binary found at `{}`; expected version "
                                ">= '1.{}.x', but got '{}'",
                                {file, std::to_string(ort::kApiVersion), version}));
  }
  // The table is taken now rather than at the first call so that a runtime which reports a good
  // version but hands out no table fails the start-up instead of every later call.
  const void* table = base->get_api(ort::kApiVersion);
  if (table == nullptr) {
    return fail(
        format_template("the ONNX Runtime binary found at `{}` (version '{}') provides no API table for version {}",
                        {file, version, std::to_string(ort::kApiVersion)}));
  }
  return LoadedLibrary{handle, table};
}

}  // namespace

ort::LoggingLevel log_level_from_environment() {
  const char* raw = std::getenv("ORT_LOG");
  if (raw == nullptr) return ort::kLogError;
  std::string_view v(raw);
  if (v == "verbose") return ort::kLogVerbose;
  if (v == "info") return ort::kLogInfo;
  if (v == "warning") return ort::kLogWarning;
  if (v == "fatal") return ort::kLogFatal;
  return ort::kLogError;
}

bool names_regular_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string terminated(path);
  struct stat st {};
  return ::stat(terminated.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void disable_runtime_telemetry_ahead_of_start_up() {
  if (library_cell().get() != nullptr) return;
  // Never waits for the lock: a skip here, whether a start-up holds the lock (a dlopen may take
  // long) or try_lock failed spuriously, leaves the default to the start-ups, which set it under the
  // lock while no early write has.
  (void)library_cell().try_run_while_empty([] {
    bool& ahead = telemetry_set_ahead();
    if (ahead) return;
    disable_runtime_telemetry_unless_chosen();
    ahead = true;
  });
}

std::optional<uint32_t> runtime_minor_version(std::string_view version) {
  auto first = version.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = version.substr(first + 1);
  std::string_view field = rest.substr(0, rest.find('.'));
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : field) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

OrtError take_status_error(ort::OrtStatus* status) {
  const ort::Api& api = onnx_runtime_api();
  const char* text = api.GetErrorMessage(status);
  OrtError error{utf8_lossy(text != nullptr ? std::string_view(text) : std::string_view())};
  api.ReleaseStatus(status);
  return error;
}

namespace {

// Loads the library unless one is loaded. Every access of the start-up to the process environment
// runs under the library cell's lock: here, inside the cell's initialisation, the name is worked
// out (ORT_DYLIB_PATH may be read for it), the telemetry default is set unless openAsync's early
// write set it, and dlopen runs (the loader and the library's initialisers may read the
// environment); the early write takes the same lock and writes only while the cell is empty. So no
// thread of ours writes the environment while another of ours reads it for a start-up, and once a
// library is loaded nothing of ours writes it at all: the later ORT_LOG read needs no lock.
template <typename NameFn>
std::expected<void, OrtError> load_library_once(NameFn name_of) {
  auto loaded = library_cell().get_or_try_init([&] {
    const std::string name = name_of();
    // Before the library is opened, so it holds for whatever the runtime reads at load as well as
    // for every environment it creates.
    if (!telemetry_set_ahead()) disable_runtime_telemetry_unless_chosen();
    return open_and_check(name);
  });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

std::string default_library_name() {
  const char* env = std::getenv("ORT_DYLIB_PATH");
  if (env != nullptr && *env != '\0' && is_valid_utf8(env)) return env;
  return "libonnxruntime.so";
}

}  // namespace

std::expected<void, OrtError> load_runtime_library(const std::string& name) {
  return load_library_once([&] { return name; });
}

std::expected<void, OrtError> init_onnx_runtime(const std::optional<std::string>& library_path) {
  if (library_cell().get() == nullptr) {
    auto loaded = load_library_once([&] { return library_path ? *library_path : default_library_name(); });
    if (!loaded) return loaded;
  }
  (void)environment_options_cell().set(EnvironmentOptions{"kelvra", true});
  return {};
}

const ort::Api& onnx_runtime_api() {
  // Callers only get here after a successful start-up, so the library cell is complete.
  static const ort::Api api(library_cell().get()->api_table);
  return api;
}

std::expected<void, AudioError> ensure_onnx_runtime(std::optional<std::string> library_path) {
  if (init_path_cell().get() != nullptr) return {};
  if (!library_path) {
    if (auto r = init_onnx_runtime(std::nullopt); !r) {
      return std::unexpected(AudioError(audio_error::RuntimeInitFailed{std::move(r.error())}));
    }
  } else {
    if (!names_regular_file(*library_path)) {
      return std::unexpected(
          AudioError(audio_error::RuntimeLibraryPathInvalid{std::move(*library_path), kLibraryPathReason}));
    }
    if (auto r = init_onnx_runtime(library_path); !r) {
      return std::unexpected(
          AudioError(audio_error::RuntimeLoadFailed{std::move(*library_path), std::move(r.error())}));
    }
  }
  (void)init_path_cell().set(std::move(library_path));
  (void)init_pid_cell().set(current_process_id());
  return {};
}

bool onnx_runtime_started() { return init_path_cell().get() != nullptr; }

std::optional<uint32_t> runtime_init_pid() {
  if (const uint32_t* pid = init_pid_cell().get()) return *pid;
  return std::nullopt;
}

namespace {

// A page of its own that a forked child sees as zeros; null when the kernel cannot do that.
uint32_t* process_id_page() {
  static uint32_t* const page = []() -> uint32_t* {
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return nullptr;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (::madvise(p, static_cast<size_t>(size), MADV_WIPEONFORK) != 0) {
      ::munmap(p, static_cast<size_t>(size));
      return nullptr;
    }
    return static_cast<uint32_t*>(p);
  }();
  return page;
}

}  // namespace

uint32_t current_process_id() {
  uint32_t* page = process_id_page();
  // Zero is no process id: it is what a child finds before its own first call.
  if (page != nullptr) {
    if (const uint32_t known = std::atomic_ref<uint32_t>(*page).load(std::memory_order_relaxed)) return known;
  }
  const auto pid = static_cast<uint32_t>(::getpid());
  if (page != nullptr) std::atomic_ref<uint32_t>(*page).store(pid, std::memory_order_relaxed);
  return pid;
}

OrtEnvironment::~OrtEnvironment() { onnx_runtime_api().ReleaseEnv(env_); }

std::expected<std::shared_ptr<OrtEnvironment>, OrtError> onnx_environment() {
  SharedEnvironmentSlot& slot = environment_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.env) return slot.env;

  const EnvironmentOptions* options = environment_options_cell().get();
  const char* log_id = options != nullptr ? options->log_id : "kelvra";
  const ort::Api& api = onnx_runtime_api();
  ort::OrtEnv* raw = nullptr;
  if (ort::OrtStatus* s = api.CreateEnv(log_level_from_environment(), log_id, &raw)) {
    return std::unexpected(take_status_error(s));
  }
  if (raw == nullptr) return std::unexpected(OrtError{"expected `env_ptr` to not be null"});
  if (options == nullptr || options->telemetry) {
    if (ort::OrtStatus* s = api.EnableTelemetryEvents(raw)) {
      OrtError error = take_status_error(s);
      api.ReleaseEnv(raw);
      return std::unexpected(std::move(error));
    }
  }
  slot.env = std::make_shared<OrtEnvironment>(raw);
  if (!slot.exit_hook_registered) {
    // Registered only now, after the runtime is loaded, so it runs before the runtime's own static
    // destructors do.
    slot.exit_hook_registered = std::atexit(release_onnx_environment) == 0;
  }
  return slot.env;
}

void release_onnx_environment() {
  SharedEnvironmentSlot& slot = environment_slot();
  std::lock_guard lock(slot.mutex);
  // Drops the process's reference; a session still alive releases the environment when it goes.
  slot.env.reset();
}

}  // namespace kelvra::vad
