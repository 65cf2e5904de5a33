// Runtime start-up through new_silero_vad. The runtime is started at most once per process, so every
// refusal below runs before the one test that starts it (the last in this file); each refusal also
// checks that it left the runtime not started, which is what lets the next one run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "../vad/vad_test_support.hpp"
#include "vad/runtime.hpp"
#include "vad/silero.hpp"

// While the stand-in runtime fake_ort_held_load holds a start-up inside dlopen (in the gate below),
// every write of the process environment through the C library is counted: this program's setenv,
// unsetenv and putenv stand in front of the C library's and pass each call on.
namespace {
std::atomic<bool> load_held{false};
std::atomic<int> writes_while_held{0};

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
void count_write() {
  if (load_held.load()) writes_while_held.fetch_add(1);
}

struct LoadGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};
LoadGate& load_gate() {
  static LoadGate gate;
  return gate;
}
}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
  static const auto next = next_definition<int (*)(const char*, const char*, int)>("setenv");
  count_write();
  return next(name, value, overwrite);
}
extern "C" int unsetenv(const char* name) {
  static const auto next = next_definition<int (*)(const char*)>("unsetenv");
  count_write();
  return next(name);
}
extern "C" int putenv(char* entry) {
  static const auto next = next_definition<int (*)(char*)>("putenv");
  count_write();
  return next(entry);
}

// Called by fake_ort_held_load's initialiser, inside dlopen: waits until the test releases it.
extern "C" __attribute__((visibility("default"))) void kelvra_fake_ort_hold_load() {
  LoadGate& gate = load_gate();
  std::unique_lock lock(gate.mutex);
  gate.held = true;
  load_held.store(true);
  gate.changed.notify_all();
  gate.changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate.released; });
  load_held.store(false);
}

namespace kelvra::vad {
namespace {

using testing::fake_runtime;
using testing::real_runtime_path;
using testing::ScratchDir;
using testing::silero_v5_model;

std::string load_failed(const std::string& path, const std::string& reason) {
  return "kelvra: failed to load ONNX Runtime from " + path + ": " + reason +
         ". If ORT_DYLIB_PATH is set, verify it points to a valid ONNX Runtime library for your platform. "
         "Otherwise the bundled ONNX Runtime may be missing from your installation. Try reinstalling kelvra.";
}
std::string init_failed(const std::string& reason) {
  return "kelvra: failed to initialize ONNX Runtime: " + reason +
         ". Either pass ort_library_path when constructing the VAD, set ORT_DYLIB_PATH to point to a valid ONNX "
         "Runtime library, or enable the `download-binaries` feature for zero-config builds.";
}
std::string too_old(const std::string& file, const std::string& version) {
  return "kelvra ONNX Runtime loader 4.3.0 is not compatible with the ONNX Runtime binary found at `" + file +
         "`; expected version >= '1.24.x', but got '" + version + "'";
}

SileroOptions options(std::optional<std::string> library, uint32_t rate = 16000, float threshold = 0.5f) {
  return {silero_v5_model(), std::move(library), rate, threshold};
}

// Restores ORT_DYLIB_PATH as it was when the scope ends.
class DylibPathScope {
 public:
  explicit DylibPathScope(const char* value) {
    if (const char* old = std::getenv("ORT_DYLIB_PATH")) old_ = old;
    if (value != nullptr) {
      ::setenv("ORT_DYLIB_PATH", value, 1);
    } else {
      ::unsetenv("ORT_DYLIB_PATH");
    }
  }
  ~DylibPathScope() {
    if (old_) {
      ::setenv("ORT_DYLIB_PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("ORT_DYLIB_PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Changes the working directory for the scope.
class CwdScope {
 public:
  explicit CwdScope(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdScope() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

void expect_fails(SileroOptions opts, const std::string& message, NapiStatus status = NapiStatus::GenericFailure) {
  auto vad = new_silero_vad(std::move(opts));
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().message(), message);
  EXPECT_EQ(vad.error().status(), status);
  EXPECT_FALSE(onnx_runtime_started());
  EXPECT_FALSE(runtime_init_pid());
}

TEST(VadStartup, DetectorParametersAreCheckedBeforeAnyLibraryIsLookedAt) {
  ASSERT_FALSE(onnx_runtime_started());
  const std::string missing = "/nonexistent/libonnxruntime.so";
  expect_fails(options(missing, 44100), "Silero VAD only supports sample rates 8000 and 16000", NapiStatus::InvalidArg);
  expect_fails(options(missing, 0), "Silero VAD only supports sample rates 8000 and 16000", NapiStatus::InvalidArg);
  // The rate is checked before the threshold.
  expect_fails(options(missing, 44100, 7.0f), "Silero VAD only supports sample rates 8000 and 16000",
               NapiStatus::InvalidArg);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), -0.1f, 1.5f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    expect_fails(options(missing, 8000, bad), "VAD threshold must be between 0.0 and 1.0", NapiStatus::InvalidArg);
  }
  // Good parameters get as far as the library path.
  expect_fails(options(missing, 16000, 1.0f), load_failed(missing, "path does not exist or is not a regular file"));
}

TEST(VadStartup, LibraryPathMustNameARegularFile) {
  ScratchDir dir;
  const std::string dangling = dir.path() + "/dangling.so";
  ASSERT_EQ(::symlink((dir.path() + "/nowhere.so").c_str(), dangling.c_str()), 0);
  const std::string dir_link = dir.path() + "/dir-link";
  ASSERT_EQ(::symlink(dir.path().c_str(), dir_link.c_str()), 0);
  for (const std::string& path : {dir.path(), dangling, dir_link, dir.path() + "/missing.so", std::string("")}) {
    SCOPED_TRACE(path);
    expect_fails(options(path), load_failed(path, "path does not exist or is not a regular file"));
  }
}

// Each stand-in runtime is refused with the loader's own text inside RuntimeLoadFailed.
TEST(VadStartup, UnusableLibrariesAreRefused) {
  ScratchDir dir;
  const std::string text_file = dir.file("libonnxruntime.so", "not a shared library\n");
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {text_file, "failed to load from `" + text_file + "`: dlopen failed"},
      {fake_runtime("fake_ort_no_entry"), "expected `OrtGetApiBase` to be present in libonnxruntime"},
      {fake_runtime("fake_ort_1_23"), too_old(fake_runtime("fake_ort_1_23"), "1.23.2")},
      {fake_runtime("fake_ort_no_minor"), too_old(fake_runtime("fake_ort_no_minor"), "1")},
      {fake_runtime("fake_ort_empty_minor"), too_old(fake_runtime("fake_ort_empty_minor"), "1..0")},
      {fake_runtime("fake_ort_null_base"), "`OrtGetApiBase` of the ONNX Runtime binary found at `" +
                                               fake_runtime("fake_ort_null_base") + "` returned no usable API base"},
      {fake_runtime("fake_ort_null_api"), "the ONNX Runtime binary found at `" + fake_runtime("fake_ort_null_api") +
                                              "` (version '1.30.0') provides no API table for version 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_fails(options(c.path), load_failed(c.path, c.reason));
  }
  // Refused libraries are closed again.
  for (const auto& c : cases) {
    for (const auto& mapped : testing::mapped_runtime_libraries()) EXPECT_EQ(mapped.find(c.path), std::string::npos);
  }
}

// Without a path the library comes from ORT_DYLIB_PATH, or is "libonnxruntime.so" when the variable
// is unset or empty; a bare name is tried beside the running executable first.
TEST(VadStartup, DefaultLibraryName) {
  const std::string beside = std::string(KELVRA_BINARY_DIR) + "/tests/libkelvra_fake_ort_beside_exe.so";
  struct Case {
    const char* value;
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, "failed to load from `libonnxruntime.so`: dlopen failed"},
      {"", "failed to load from `libonnxruntime.so`: dlopen failed"},
      {"/tmp/\xFF\xFE/libonnxruntime.so", "failed to load from `libonnxruntime.so`: dlopen failed"},  // not UTF-8
      {"libkelvra_fake_ort_beside_exe.so", too_old(beside, "1.23.2")},
      {"libkelvra_no_such_runtime.so", "failed to load from `libkelvra_no_such_runtime.so`: dlopen failed"},
  };
  ASSERT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path(),
            std::filesystem::canonical(KELVRA_BINARY_DIR "/tests"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    DylibPathScope env(c.value);
    expect_fails(options(std::nullopt), init_failed(c.reason));
  }
  {
    const std::string old = fake_runtime("fake_ort_1_23");
    DylibPathScope env(old.c_str());
    expect_fails(options(std::nullopt), init_failed(too_old(old, "1.23.2")));
  }
}

// Only a regular file is handed to dlopen: a FIFO (which dlopen would wait on for a writer for
// ever), a directory or a device named by ORT_DYLIB_PATH or by ortLibraryPath names no library,
// and one beside the executable is passed over for dlopen's own search. Through ORT_DYLIB_PATH each
// of them, like a file that is not there, is a load failure with one text; only ortLibraryPath has
// the regular-file refusal.
TEST(VadStartup, LibraryFilesThatAreNotRegularFilesAreNeverOpened) {
  ScratchDir dir;
  testing::FifoWatchdog fifo(dir.path() + "/libonnxruntime-fifo.so");
  ASSERT_TRUE(fifo.created());
  const std::string beside_dir = std::string(KELVRA_BINARY_DIR) + "/tests";
  const std::string fifo_name = "libkelvra_fifo_beside_exe_" + std::to_string(::getpid()) + ".so";
  const std::string dir_name = "libkelvra_dir_beside_exe_" + std::to_string(::getpid()) + ".so";
  testing::FifoWatchdog beside_fifo(beside_dir + "/" + fifo_name);
  ASSERT_TRUE(beside_fifo.created());
  ASSERT_TRUE(std::filesystem::create_directory(beside_dir + "/" + dir_name));
  struct Removal {
    std::vector<std::string> paths;
    ~Removal() {
      for (const auto& p : paths) std::filesystem::remove(p);
    }
  } removal{{beside_fifo.path(), beside_dir + "/" + dir_name}};

  for (const std::string& path : {dir.path() + "/missing.so", fifo.path(), dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    {
      DylibPathScope env(path.c_str());
      expect_fails(options(std::nullopt), init_failed("failed to load from `" + path + "`: dlopen failed"));
    }
    expect_fails(options(path), load_failed(path, "path does not exist or is not a regular file"));
  }
  for (const std::string& name : {fifo_name, dir_name}) {
    SCOPED_TRACE(name);
    DylibPathScope env(name.c_str());
    expect_fails(options(std::nullopt), init_failed("failed to load from `" + name + "`: dlopen failed"));
  }
  EXPECT_FALSE(fifo.intervened()) << "the FIFO named by the path was opened";
  EXPECT_FALSE(beside_fifo.intervened()) << "the FIFO beside the executable was opened";
}

// A relative path must exist relative to the working directory, but the file opened is the one of
// that name beside the executable when there is one.
TEST(VadStartup, RelativeLibraryPath) {
  ScratchDir dir;
  const std::string name = "libkelvra_fake_ort_beside_exe.so";
  CwdScope cwd(dir.path());
  expect_fails(options(name), load_failed(name, "path does not exist or is not a regular file"));
  dir.file(name, "a placeholder that is never opened\n");
  const std::string beside = std::string(KELVRA_BINARY_DIR) + "/tests/" + name;
  expect_fails(options(name), load_failed(name, too_old(beside, "1.23.2")));
  // A relative name with nothing of that name beside the executable is opened as given.
  const std::string local = "./local-runtime.so";
  dir.file("local-runtime.so", "not a library\n");
  expect_fails(options(local), load_failed(local, "failed to load from `" + local + "`: dlopen failed"));
}

// Only the minor field is compared, from 24 up. A stand-in that passes starts the runtime for good,
// so each one is tried in a child process of its own; the start-up itself makes no runtime call.
TEST(VadStartup, VersionsFromTheLowestAcceptedMinorStart) {
  for (const char* name : {"fake_ort_1_24", "fake_ort_2_30"}) {
    SCOPED_TRACE(name);
    const std::string path = fake_runtime(name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);
      auto started = ensure_onnx_runtime(path);
      int failures = started ? 0 : 1;
      if (!onnx_runtime_started()) failures |= 2;
      if (runtime_init_pid() != static_cast<uint32_t>(::getpid())) failures |= 4;
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): 1 start-up refused, 2 not started, 4 pid cell";
  }
  EXPECT_FALSE(onnx_runtime_started());
}

// The runtime's own telemetry is switched off for the process by the start-up, unless the user set
// ORT_DISABLE_TELEMETRY to anything at all. Each start-up is made in a child process of its own.
TEST(VadStartup, TelemetryIsOffUnlessTheUserChose) {
  struct Case {
    const char* before;  // nullptr: unset
    const char* after;
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}, Case{"", ""}, Case{"1", "1"}}) {
    SCOPED_TRACE(c.before != nullptr ? c.before : "(unset)");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);
      if (c.before != nullptr) {
        ::setenv("ORT_DISABLE_TELEMETRY", c.before, 1);
      } else {
        ::unsetenv("ORT_DISABLE_TELEMETRY");
      }
      auto started = ensure_onnx_runtime(fake_runtime("fake_ort_1_24"));
      const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
      ::_exit(!started ? 1 : value == nullptr ? 2 : std::string(value) != c.after ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 start-up refused, 2 variable unset, 3 variable has another value";
  }
  EXPECT_FALSE(onnx_runtime_started());
}

// Ahead of a start-up on the thread pool the default is set on the JavaScript thread; the start-up
// then writes nothing, whatever it finds (here the variable removed again in between).
TEST(VadStartup, AfterTheDefaultIsSetAheadTheStartUpLeavesTheEnvironmentAlone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ::unsetenv("ORT_DISABLE_TELEMETRY");
    disable_runtime_telemetry_ahead_of_start_up();
    const char* ahead = std::getenv("ORT_DISABLE_TELEMETRY");
    if (ahead == nullptr || std::string(ahead) != "1") ::_exit(1);
    ::unsetenv("ORT_DISABLE_TELEMETRY");
    if (!ensure_onnx_runtime(fake_runtime("fake_ort_1_24"))) ::_exit(2);
    ::_exit(std::getenv("ORT_DISABLE_TELEMETRY") != nullptr ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 not set ahead, 2 start-up refused, 3 the start-up wrote the variable";
  EXPECT_FALSE(onnx_runtime_started());
}

// openAsync's early write of the telemetry default must not write the environment while a start-up
// on another thread is reading it (here, held inside dlopen with ORT_DYLIB_PATH read), and must not
// wait for it either; that start-up sets the default itself. After a library is loaded the early
// write writes nothing.
TEST(VadStartup, TheEarlyTelemetryWriteStaysOutOfAStartUpInProgress) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);
    ::unsetenv("ORT_DISABLE_TELEMETRY");
    ::setenv("ORT_DYLIB_PATH", fake_runtime("fake_ort_held_load").c_str(), 1);
    std::atomic<bool> started{false};
    std::thread start_up([&] { started.store(ensure_onnx_runtime(std::nullopt).has_value()); });
    LoadGate& gate = load_gate();
    {
      std::unique_lock lock(gate.mutex);
      if (!gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.held; })) ::_exit(1);
    }
    disable_runtime_telemetry_ahead_of_start_up();
    const int writes = writes_while_held.load();
    {
      std::lock_guard lock(gate.mutex);
      gate.released = true;
    }
    gate.changed.notify_all();
    start_up.join();
    if (writes != 0) ::_exit(2);
    if (!started.load()) ::_exit(3);
    const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
    if (value == nullptr || std::string(value) != "1") ::_exit(4);
    ::unsetenv("ORT_DISABLE_TELEMETRY");
    disable_runtime_telemetry_ahead_of_start_up();
    ::_exit(std::getenv("ORT_DISABLE_TELEMETRY") != nullptr ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (a hang ends by SIGALRM)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 the load was never held, 2 the environment was written while it was, "
                                       "3 start-up refused, 4 default not set, 5 written after the load";
  EXPECT_FALSE(onnx_runtime_started());
}

// The last test of the file: the first good start-up after failures, then what later detectors see.
TEST(VadStartup, AGoodPathAfterFailuresStartsTheRuntimeOnceForTheProcess) {
  ScratchDir dir;
  expect_fails(options(fake_runtime("fake_ort_1_23")),
               load_failed(fake_runtime("fake_ort_1_23"), too_old(fake_runtime("fake_ort_1_23"), "1.23.2")));
  // A symbolic link to the real runtime is accepted.
  const std::string link = dir.path() + "/libonnxruntime-link.so";
  ASSERT_EQ(::symlink(real_runtime_path().c_str(), link.c_str()), 0);
  auto first = new_silero_vad(options(link));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(onnx_runtime_started());
  EXPECT_EQ(runtime_init_pid(), static_cast<uint32_t>(::getpid()));

  // Later detectors reuse it whatever path they bring, even one that would be refused.
  for (const std::string& other : {fake_runtime("fake_ort_1_23"), std::string("/nonexistent.so"), dir.path()}) {
    SCOPED_TRACE(other);
    auto later = new_silero_vad(options(other));
    ASSERT_TRUE(later) << later.error().message();
    auto p = later->process_samples(std::vector<float>(512, 0.0f));
    ASSERT_TRUE(p) << p.error().message();
  }
  {
    DylibPathScope env("/nonexistent/libonnxruntime.so");
    EXPECT_TRUE(new_silero_vad(options(std::nullopt)));
  }
  auto mapped = testing::mapped_runtime_libraries();
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0], link);
}

}  // namespace
}  // namespace kelvra::vad
