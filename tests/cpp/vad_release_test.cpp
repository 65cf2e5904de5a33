// Every ONNX Runtime handle we are given is given back, on every failure path. The runtime of this
// process is the counting one (tests/vad/counting_ort.cpp) over the real runtime: it keeps books
// on each kind of handle and fails the call a case asks for with a status of the real runtime, so
// each failure of the environment, the session build and the window step can be made to happen and
// its books checked. The message of every injected failure holds a cut UTF-8 sequence, which must
// come out as one U+FFFD.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../vad/onnx_model.hpp"
#include "../vad/vad_test_support.hpp"
#include "vad/backend.hpp"
#include "vad/ort_api.hpp"
#include "vad/runtime.hpp"
#include "vad/silero.hpp"

namespace kelvra::vad {
namespace {

using testing::CountedKind;
using testing::CountingRuntime;
namespace slot = ort::slot;

const std::string kInjected = "injected failure \xE2\x82x";
const std::string kInjectedShown = "injected failure \xEF\xBF\xBDx";

std::string books(const CountingRuntime::Live& live) {
  std::string out;
  for (int k = 0; k < testing::kCountedKinds; ++k) {
    out += std::string(testing::counted_kind_name(k)) + "=" + std::to_string(live[static_cast<size_t>(k)]) + " ";
  }
  return out;
}

// LaterWindow: a window after a healthy one, which runs over the tensors the first one built.
enum class Step { Environment, Build, Window, LaterWindow };

struct Case {
  Step step;
  const char* what;
  size_t slot;
  uint64_t nth;
  std::string prefix;    // the message up to the runtime's text
  int64_t names_left = 0;  // name buffers whose free itself was made to fail
};

// A small model of our own with the Silero interface: the runtime builds it in a moment, which is
// what lets every call of a build be tried in turn.
const std::string& model() {
  static const testing::ScratchDir dir;
  static const std::string path = [] {
    std::string p = dir.path() + "/silero-like.onnx";
    testing::write_model(p, testing::silero_like_model());
    return p;
  }();
  return path;
}

std::string model_prefix() { return "Failed to load Silero VAD model from " + model() + ": "; }

std::vector<Case> cases() {
  const std::string builder = "Failed to create ort session builder: ";
  const std::string load = model_prefix();
  // The model has three inputs and two outputs; the session build describes the inputs first,
  // so a describing slot's calls 1-3 are the inputs' and 4-5 the outputs'.
  return {
      {Step::Environment, "CreateEnv", slot::kCreateEnv, 1, builder},
      {Step::Environment, "EnableTelemetryEvents", slot::kEnableTelemetryEvents, 1, builder},
      {Step::Build, "CreateSessionOptions", slot::kCreateSessionOptions, 1, builder},
      {Step::Build, "SetIntraOpNumThreads", slot::kSetIntraOpNumThreads, 1, "Failed to set ort threads: "},
      {Step::Build, "CreateSession", slot::kCreateSession, 1, load},
      {Step::Build, "SessionGetInputCount", slot::kSessionGetInputCount, 1, load},
      {Step::Build, "SessionGetOutputCount", slot::kSessionGetOutputCount, 1, load},
      {Step::Build, "GetAllocatorWithDefaultOptions for the inputs", slot::kGetAllocatorWithDefaultOptions, 1, load},
      {Step::Build, "GetAllocatorWithDefaultOptions for the outputs", slot::kGetAllocatorWithDefaultOptions, 2, load},
      {Step::Build, "SessionGetInputName, first", slot::kSessionGetInputName, 1, load},
      {Step::Build, "SessionGetInputName, third", slot::kSessionGetInputName, 3, load},
      {Step::Build, "SessionGetOutputName, second", slot::kSessionGetOutputName, 2, load},
      // A free that fails has freed nothing, and nothing can be done about it but report it.
      {Step::Build, "AllocatorFree, second", slot::kAllocatorFree, 2, load, 1},
      {Step::Build, "SessionGetInputTypeInfo, second", slot::kSessionGetInputTypeInfo, 2, load},
      {Step::Build, "SessionGetOutputTypeInfo, first", slot::kSessionGetOutputTypeInfo, 1, load},
      {Step::Build, "GetOnnxTypeFromTypeInfo, an input", slot::kGetOnnxTypeFromTypeInfo, 1, load},
      {Step::Build, "GetOnnxTypeFromTypeInfo, an output", slot::kGetOnnxTypeFromTypeInfo, 5, load},
      {Step::Build, "CastTypeInfoToTensorInfo", slot::kCastTypeInfoToTensorInfo, 2, load},
      {Step::Build, "GetTensorElementType", slot::kGetTensorElementType, 4, load},
      {Step::Build, "GetDimensionsCount", slot::kGetDimensionsCount, 3, load},
      {Step::Build, "GetDimensions", slot::kGetDimensions, 4, load},
      {Step::Window, "CreateMemoryInfo for input", slot::kCreateMemoryInfo, 1, "Failed to create input tensor: "},
      {Step::Window, "CreateMemoryInfo for sr", slot::kCreateMemoryInfo, 3, "Failed to create sr tensor: "},
      {Step::Window, "CreateTensorWithDataAsOrtValue for input", slot::kCreateTensorWithDataAsOrtValue, 1,
       "Failed to create input tensor: "},
      {Step::Window, "CreateTensorWithDataAsOrtValue for state", slot::kCreateTensorWithDataAsOrtValue, 2,
       "Failed to create state tensor: "},
      {Step::Window, "CreateTensorWithDataAsOrtValue for sr", slot::kCreateTensorWithDataAsOrtValue, 3,
       "Failed to create sr tensor: "},
      {Step::Window, "Run", slot::kRun, 1, "Silero VAD inference failed: "},
      {Step::Window, "GetTypeInfo of output", slot::kGetTypeInfo, 1, "Failed to extract output tensor: "},
      {Step::Window, "GetTypeInfo of stateN", slot::kGetTypeInfo, 2, "Failed to extract state tensor: "},
      {Step::Window, "GetOnnxTypeFromTypeInfo of stateN", slot::kGetOnnxTypeFromTypeInfo, 2,
       "Failed to extract state tensor: "},
      {Step::Window, "CastTypeInfoToTensorInfo of output", slot::kCastTypeInfoToTensorInfo, 1,
       "Failed to extract output tensor: "},
      {Step::Window, "GetTensorElementType of stateN", slot::kGetTensorElementType, 2,
       "Failed to extract state tensor: "},
      {Step::Window, "GetDimensionsCount of output", slot::kGetDimensionsCount, 1, "Failed to extract output tensor: "},
      {Step::Window, "GetDimensions of stateN", slot::kGetDimensions, 2, "Failed to extract state tensor: "},
      {Step::Window, "GetTensorMutableData of output", slot::kGetTensorMutableData, 1,
       "Failed to extract output tensor: "},
      {Step::Window, "GetTensorMutableData of stateN", slot::kGetTensorMutableData, 2,
       "Failed to extract state tensor: "},
      {Step::LaterWindow, "Run, later window", slot::kRun, 1, "Silero VAD inference failed: "},
      {Step::LaterWindow, "GetTypeInfo of stateN, later window", slot::kGetTypeInfo, 2,
       "Failed to extract state tensor: "},
      {Step::LaterWindow, "GetTensorMutableData of output, later window", slot::kGetTensorMutableData, 1,
       "Failed to extract output tensor: "},
  };
}

std::expected<SileroVad, AudioError> detector() {
  return new_silero_vad({model(), std::nullopt, 16000, 0.5f});
}

// gtest runs each test of this file in a process of its own, where the counting runtime is the one
// started; run together in one process, the tests share it.
class VadRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onnx_runtime_started()) {
      auto started = ensure_onnx_runtime(testing::counting_runtime_path());
      ASSERT_TRUE(started) << started.error().message();
    }
    ASSERT_TRUE(ort_.usable());
  }

  // Makes the nth call of the slot fail during `step` and checks the books afterwards: what was
  // live before is live again (a failed free aside), and the failure came with our text.
  void expect_released(Step step, size_t slot_index, uint64_t nth, const std::string& prefix, int64_t names_left) {
    std::optional<SileroVad> vad;
    if (step == Step::Window || step == Step::LaterWindow) {
      auto made = detector();
      ASSERT_TRUE(made) << made.error().message();
      vad.emplace(std::move(*made));
      if (step == Step::LaterWindow) {
        ASSERT_TRUE(vad->process_samples(std::vector<float>(512, 0.0f)));
      }
    }
    const CountingRuntime::Live before = ort_.live();
    const uint64_t statuses_before = ort_.made(CountedKind::Status);

    ort_.fail(slot_index, nth, kInjected);
    std::string message;
    if (step == Step::Window || step == Step::LaterWindow) {
      auto p = vad->process_samples(std::vector<float>(512, 0.0f));
      ASSERT_FALSE(p);
      message = p.error().message();
    } else {
      auto built = detector();
      ASSERT_FALSE(built);
      message = built.error().message();
    }
    EXPECT_FALSE(ort_.armed()) << "the failure was never reached";
    ort_.disarm();
    if (!prefix.empty()) {
      EXPECT_EQ(message, prefix + kInjectedShown);
    } else {
      EXPECT_TRUE(message.ends_with(kInjectedShown)) << message;
    }
    EXPECT_EQ(ort_.made(CountedKind::Status), statuses_before + 1);

    CountingRuntime::Live expected = before;
    expected[static_cast<size_t>(CountedKind::Name)] += names_left;
    EXPECT_EQ(ort_.live(), expected) << "before: " << books(before) << "\nafter:  " << books(ort_.live());
  }

  // The environment stays once made; it is made here if no test of this process has made it.
  void make_environment() { ASSERT_TRUE(detector()); }

  CountingRuntime ort_;
};

TEST_F(VadRelease, EnvironmentFailuresReleaseEverything) {
  if (ort_.made(CountedKind::Env) != 0) GTEST_SKIP() << "an earlier test of this process made the environment";
  for (const Case& c : cases()) {
    if (c.step != Step::Environment) continue;
    SCOPED_TRACE(c.what);
    expect_released(c.step, c.slot, c.nth, c.prefix, c.names_left);
  }
  EXPECT_EQ(ort_.live(), CountingRuntime::Live{}) << books(ort_.live());
}

TEST_F(VadRelease, EachFailureOfABuildOrAWindowReportsAndReleases) {
  make_environment();
  for (const Case& c : cases()) {
    if (c.step == Step::Environment) continue;
    SCOPED_TRACE(c.what);
    expect_released(c.step, c.slot, c.nth, c.prefix, c.names_left);
  }
}

// Not only the cases above: every call that a healthy build or window makes, in turn, is made to
// fail, so a path added later is covered as soon as it calls the runtime.
TEST_F(VadRelease, EveryCallOfABuildOrAWindowMayFail) {
  make_environment();
  for (Step step : {Step::Build, Step::Window, Step::LaterWindow}) {
    std::optional<SileroVad> vad;
    if (step == Step::Window || step == Step::LaterWindow) {
      auto made = detector();
      ASSERT_TRUE(made) << made.error().message();
      vad.emplace(std::move(*made));
      if (step == Step::LaterWindow) {
        ASSERT_TRUE(vad->process_samples(std::vector<float>(512, 0.0f)));
      }
    }
    std::vector<uint64_t> calls_before(128);
    for (size_t i = 0; i < calls_before.size(); ++i) calls_before[i] = ort_.calls(i);
    if (step == Step::Window || step == Step::LaterWindow) {
      ASSERT_TRUE(vad->process_samples(std::vector<float>(512, 0.0f)));
    } else {
      ASSERT_TRUE(detector());
    }
    vad.reset();
    std::vector<uint64_t> made_calls(calls_before.size());
    for (size_t i = 0; i < calls_before.size(); ++i) made_calls[i] = ort_.calls(i) - calls_before[i];
    size_t tried = 0;
    for (size_t i = 0; i < made_calls.size(); ++i) {
      // Release slots return nothing, so they cannot fail; nor can GetErrorMessage.
      if (i == slot::kGetErrorMessage || i >= slot::kReleaseEnv) continue;
      for (uint64_t nth = 1; nth <= made_calls[i]; ++nth) {
        SCOPED_TRACE((step == Step::Build    ? "build, slot "
                      : step == Step::Window ? "window, slot "
                                             : "later window, slot ") +
                     std::to_string(i) + ", call " + std::to_string(nth));
        expect_released(step, i, nth, "", i == slot::kAllocatorFree ? 1 : 0);
        ++tried;
      }
    }
    EXPECT_GT(tried, step == Step::Build ? 30u : step == Step::Window ? 15u : 10u);
  }
}

// The backend keeps the tensors of its last successful run for the next run of the same layout. A
// run of another layout builds its own: when it fails they go and the kept ones stay, when it
// succeeds they replace the kept ones, and the backend's release takes whatever is kept.
TEST_F(VadRelease, InputsOfANewLayoutReplaceTheKeptOnesOnlyOnSuccess) {
  make_environment();
  const CountingRuntime::Live at_start = ort_.live();
  {
    auto backend = OnnxSessionBackend::create(model());
    ASSERT_TRUE(backend) << backend.error().message();
    const std::vector<float> long_input(576, 0.0f), short_input(288, 0.0f), state(256, 0.0f);
    const std::vector<int64_t> sr{16000};
    const int64_t long_shape[] = {1, 576}, short_shape[] = {1, 288}, state_shape[] = {2, 1, 128}, sr_shape[] = {1};
    auto inputs = [&](const std::vector<float>& input, const int64_t* shape) {
      return std::vector<TensorInput>{{"input", std::span<const float>(input), std::span<const int64_t>(shape, 2)},
                                      {"state", std::span<const float>(state), state_shape},
                                      {"sr", std::span<const int64_t>(sr), sr_shape}};
    };
    ASSERT_TRUE((*backend)->run(inputs(long_input, long_shape)));
    const CountingRuntime::Live kept = ort_.live();
    EXPECT_EQ(kept[static_cast<size_t>(CountedKind::Value)] - at_start[static_cast<size_t>(CountedKind::Value)], 3);

    struct Failure {
      const char* what;
      size_t slot;
      uint64_t nth;
    };
    for (const Failure& f : {Failure{"CreateTensorWithDataAsOrtValue for state", slot::kCreateTensorWithDataAsOrtValue, 2},
                             Failure{"Run", slot::kRun, 1},
                             Failure{"GetTensorMutableData of stateN", slot::kGetTensorMutableData, 2}}) {
      SCOPED_TRACE(f.what);
      ort_.fail(f.slot, f.nth, kInjected);
      auto out = (*backend)->run(inputs(short_input, short_shape));
      ort_.disarm();
      ASSERT_FALSE(out);
      EXPECT_EQ(ort_.live(), kept) << "kept: " << books(kept) << "\nafter: " << books(ort_.live());
      // The kept tensors still serve their own layout without building anything.
      const uint64_t built = ort_.calls(slot::kCreateTensorWithDataAsOrtValue);
      ASSERT_TRUE((*backend)->run(inputs(long_input, long_shape)));
      EXPECT_EQ(ort_.calls(slot::kCreateTensorWithDataAsOrtValue), built);
    }
    ASSERT_TRUE((*backend)->run(inputs(short_input, short_shape)));
    EXPECT_EQ(ort_.live(), kept) << "kept: " << books(kept) << "\nafter: " << books(ort_.live());
  }
  EXPECT_EQ(ort_.live(), at_start) << "at start: " << books(at_start) << "\nafter: " << books(ort_.live());
}

// A healthy window and the detector's release leave only the environment, and the release at exit
// takes that too.
TEST_F(VadRelease, HealthyUseLeavesOnlyTheEnvironmentUntilExit) {
  make_environment();
  const CountingRuntime::Live before = ort_.live();
  {
    auto a = detector();
    auto b = detector();
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->process_samples(std::vector<float>(1600, 0.0f)));
  }
  EXPECT_EQ(ort_.live(), before) << books(ort_.live());
  EXPECT_EQ(before[static_cast<size_t>(CountedKind::Env)], 1);
  release_onnx_environment();
  CountingRuntime::Live after = before;
  after[static_cast<size_t>(CountedKind::Env)] = 0;
  EXPECT_EQ(ort_.live(), after) << books(ort_.live());
}

}  // namespace
}  // namespace kelvra::vad
