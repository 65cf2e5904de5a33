// Detector creation and the session backend against the real runtime: model file failures, the
// legacy model with the wrong interface, and small models of our own with the wrong outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "../vad/onnx_model.hpp"
#include "../vad/vad_test_support.hpp"
#include "vad/backend.hpp"
#include "vad/runtime.hpp"
#include "vad/silero.hpp"

namespace kelvra::vad {
namespace {

using testing::ScratchDir;

class VadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ensure_onnx_runtime(testing::real_runtime_path());
    ASSERT_TRUE(started) << started.error().message();
  }

  std::string model(const std::string& name, const testing::ModelSpec& spec) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(testing::write_model(path, spec));
    return path;
  }
  std::expected<SileroVad, AudioError> detector(const std::string& model_path, uint32_t rate = 16000) {
    return new_silero_vad({model_path, std::nullopt, rate, 0.5f});
  }

  ScratchDir dir_;
};

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

TEST_F(VadSession, NewDetectorStartsReadyAtBothRatesAndAcceptsThresholdEnds) {
  struct Case {
    uint32_t rate;
    float threshold;
    size_t window;
  };
  for (auto c : {Case{16000, 0.0f, 512}, Case{8000, 1.0f, 256}, Case{16000, -0.0f, 512}, Case{8000, 0.5f, 256}}) {
    auto vad = new_silero_vad({testing::silero_v5_model(), std::nullopt, c.rate, c.threshold});
    ASSERT_TRUE(vad) << vad.error().message();
    EXPECT_EQ(vad->window_size(), c.window);
    EXPECT_EQ(vad->context_size(), c.window / 8);
    EXPECT_EQ(vad->sample_rate(), c.rate);
    EXPECT_EQ(vad->threshold(), c.threshold);
    EXPECT_EQ(vad->state().size(), 256u);
    EXPECT_TRUE(all_zero(vad->state()));
    EXPECT_TRUE(all_zero(vad->context()));
    EXPECT_TRUE(vad->pending().empty());
    // Silence scores low on the real model.
    auto p = vad->process_samples(std::vector<float>(4 * c.window, 0.0f));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_LT(*p, 0.1f);
  }
}

// Every session holds a reference to the one shared environment; releasing a detector drops it.
TEST_F(VadSession, DetectorsShareOneEnvironment) {
  auto env = onnx_environment();
  ASSERT_TRUE(env) << env.error().message;
  const long base = env->use_count();
  {
    auto a = detector(testing::silero_v5_model());
    auto b = detector(testing::silero_v5_model(), 8000);
    ASSERT_TRUE(a && b);
    auto again = onnx_environment();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), env->get());
    EXPECT_EQ(env->use_count(), base + 3);  // two sessions and `again`
  }
  EXPECT_EQ(env->use_count(), base);
}

// Only a regular file counts as a model file that exists: a directory, a device or a FIFO (which
// would hold the caller until some writer came) is refused before the runtime sees it.
TEST_F(VadSession, ModelFileThatIsMissingOrNotAModel) {
  testing::FifoWatchdog fifo(dir_.path() + "/fifo.onnx");
  ASSERT_TRUE(fifo.created());
  const std::string dir_link = dir_.path() + "/dir-link.onnx";
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_link.c_str()), 0);
  for (const std::string& missing : {dir_.path() + "/missing.onnx", dir_.path(), dir_link, std::string("/dev/null"),
                                     fifo.path(), std::string("")}) {
    SCOPED_TRACE(missing);
    auto vad = detector(missing);
    ASSERT_FALSE(vad);
    EXPECT_EQ(vad.error().message(),
              "Failed to load Silero VAD model from " + missing + ": File at `" + missing + "` does not exist");
    EXPECT_EQ(vad.error().status(), NapiStatus::GenericFailure);
  }
  EXPECT_FALSE(fifo.intervened()) << "the model FIFO was opened";

  // A regular file that is no model: the runtime itself refuses it with its own text.
  for (const std::string& path : {dir_.file("notes.onnx", "this is not a model\n")}) {
    SCOPED_TRACE(path);
    auto bad = detector(path);
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().is<audio_error::ModelLoadFailed>());
    const std::string prefix = "Failed to load Silero VAD model from " + path + ": ";
    EXPECT_EQ(bad.error().message().rfind(prefix, 0), 0u) << bad.error().message();
    EXPECT_GT(bad.error().message().size(), prefix.size());
    EXPECT_EQ(bad.error().message().find("does not exist"), std::string::npos);
  }
  EXPECT_TRUE(onnx_runtime_started());
}

// A real model with the older interface (input, sr, h, c) loads, and every window fails in the
// run itself; each call loses exactly one window and the state stays at zeros.
TEST_F(VadSession, LegacyModelLoadsButEveryWindowFails) {
  auto vad = detector(testing::silero_legacy_model());
  ASSERT_TRUE(vad) << vad.error().message();
  for (size_t call = 1; call <= 3; ++call) {
    auto p = vad->process_samples(std::vector<float>(1600, 0.1f));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is<audio_error::InferenceFailed>());
    EXPECT_EQ(p.error().message().rfind("Silero VAD inference failed: ", 0), 0u) << p.error().message();
    EXPECT_EQ(vad->pending().size(), call * (1600 - 512));
    EXPECT_TRUE(all_zero(vad->state()));
    EXPECT_TRUE(all_zero(vad->context()));
  }
}

// A third output comes back in the model's order even though the step never reads it; the stand-in
// arithmetic shows what the step fed in and that state and context advance window by window.
TEST_F(VadSession, ThirdOutputIsReturnedInModelOrder) {
  const std::string path = model("three.onnx", testing::silero_like_model(testing::kOnnxFloat, true, true));
  auto backend = OnnxSessionBackend::create(path);
  ASSERT_TRUE(backend) << backend.error().message();
  std::vector<std::string> names;
  for (const auto& o : (*backend)->outputs()) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"output", "stateN", "echo"}));

  std::vector<float> input(288);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 1000.0f;
  std::vector<float> state(256, 2.0f);
  const int64_t input_shape[] = {1, 288}, state_shape[] = {2, 1, 128}, sr[] = {8000}, sr_shape[] = {1};
  const TensorInput inputs[] = {{"input", std::span<const float>(input), input_shape},
                                {"state", std::span<const float>(state), state_shape},
                                {"sr", std::span<const int64_t>(sr), sr_shape}};
  auto out = (*backend)->run(inputs);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].name, "output");
  EXPECT_EQ((*out)[0].shape, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(*(*out)[0].f32(), std::vector<float>{0.287f});
  EXPECT_EQ((*out)[1].name, "stateN");
  EXPECT_EQ((*out)[1].shape, (std::vector<int64_t>{2, 1, 128}));
  EXPECT_EQ(*(*out)[1].f32(), std::vector<float>(256, 3.0f));
  EXPECT_EQ((*out)[2].name, "echo");
  EXPECT_EQ((*out)[2].shape, (std::vector<int64_t>{1, 288}));
  EXPECT_EQ(*(*out)[2].f32(), input);

  auto vad = detector(path, 8000);
  ASSERT_TRUE(vad) << vad.error().message();
  std::vector<float> samples(600);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f - static_cast<float>(i) / 1000.0f;
  auto p = vad->process_samples(samples);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, 0.5f);  // first window: zero context, then 0.5 down
  EXPECT_EQ(std::vector<float>(vad->state().begin(), vad->state().end()), std::vector<float>(256, 2.0f));
  EXPECT_EQ(std::vector<float>(vad->context().begin(), vad->context().end()),
            std::vector<float>(samples.begin() + 512 - 32, samples.begin() + 512));
  EXPECT_EQ(vad->pending().size(), 600u - 512u);
}

// Outputs the step cannot use: each call fails after consuming one window, state stays at zeros.
TEST_F(VadSession, ModelsWithUnusableOutputs) {
  struct Case {
    const char* name;
    testing::ModelSpec spec;
    std::string message;
  };
  const Case cases[] = {
      {"double.onnx", testing::silero_like_model(testing::kOnnxDouble),
       "ONNX backend error from ort: unsupported output tensor element type for output: float64"},
      {"int64.onnx", testing::silero_like_model(testing::kOnnxInt64, false),
       "ONNX backend error from ort: Silero output `output` must be f32"},
      {"no-state.onnx", testing::silero_like_model(testing::kOnnxFloat, false),
       "ONNX backend error from ort: Silero output `stateN` missing from session run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = detector(model(c.name, c.spec));
    ASSERT_TRUE(vad) << vad.error().message();
    for (size_t call = 1; call <= 2; ++call) {
      auto p = vad->process_samples(std::vector<float>(1024, 0.25f));
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.message);
      EXPECT_EQ(vad->pending().size(), call * 512);
      EXPECT_TRUE(all_zero(vad->state()));
      EXPECT_TRUE(all_zero(vad->context()));
    }
  }
}

TEST_F(VadSession, BackendChecksInputsBeforeTheRun) {
  auto backend = OnnxSessionBackend::create(testing::silero_v5_model());
  ASSERT_TRUE(backend) << backend.error().message();
  const std::vector<float> input(576, 0.0f), state(256, 0.0f), short_state(255, 0.0f), none;
  const std::vector<int64_t> sr{16000};
  const int64_t input_shape[] = {1, 576}, state_shape[] = {2, 1, 128}, zero_shape[] = {1, 0, 3}, sr_shape[] = {1};
  const int64_t negative_shape[] = {-1, 576};
  auto run = [&](std::vector<TensorInput> inputs) { return (*backend)->run(inputs); };
  const TensorInput good_input{"input", std::span<const float>(input), input_shape};
  const TensorInput good_state{"state", std::span<const float>(state), state_shape};
  const TensorInput good_sr{"sr", std::span<const int64_t>(sr), sr_shape};

  struct Case {
    const char* what;
    std::vector<TensorInput> inputs;
    std::string message;  // a trailing '*' means "starts with"
  };
  const Case cases[] = {
      {"short state",
       {good_input, {"state", std::span<const float>(short_state), state_shape}, good_sr},
       "Failed to create state tensor: Cannot create a tensor from raw data; shape [2, 1, 128] (256 elements) is "
       "larger than the length of the data provided (255 elements)"},
      {"zero dimension",
       {{"input", std::span<const float>(none), zero_shape}, good_state, good_sr},
       "Failed to create input tensor: Invalid dimension #2; all dimensions must be >= 1 when creating a tensor "
       "from raw data"},
      {"negative dimension",
       {good_state, good_sr, {"sr", std::span<const float>(input), negative_shape}},
       "Failed to create sr tensor: Invalid dimension #1; all dimensions must be >= 1 when creating a tensor "
       "from raw data"},
      {"longer data, other name",
       {good_input, good_state, good_sr, {"x", std::span<const float>(input), state_shape}},
       "Failed to create trait_tensor tensor: Cannot create a tensor from raw data; shape [2, 1, 128] (256 "
       "elements) is larger than the length of the data provided (576 elements)"},
      {"unknown name",
       {good_input, good_state, good_sr, {"x", std::span<const float>(state), state_shape}},
       "Silero VAD inference failed: *"},
      {"missing input", {good_input, good_state}, "Silero VAD inference failed: *"},
      {"wrong type",
       {good_input, good_state, {"sr", std::span<const float>(state).first(1), sr_shape}},
       "Silero VAD inference failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run(c.inputs);
    ASSERT_FALSE(out);
    if (c.message.back() == '*') {
      EXPECT_EQ(out.error().message().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
  // The backend kept nothing of the failed runs.
  auto good = run({good_input, good_state, good_sr});
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].name, "output");
  EXPECT_EQ((*good)[1].name, "stateN");
  EXPECT_EQ((*good)[1].f32()->size(), 256u);
}

// The backend builds its input tensors once per layout and copies each run's data into them, so
// every run must still compute on its own data: a model that echoes its input shows what it saw.
TEST_F(VadSession, EveryRunComputesOnItsOwnInputs) {
  auto backend = OnnxSessionBackend::create(model("echo.onnx", testing::silero_like_model(testing::kOnnxFloat, true, true)));
  ASSERT_TRUE(backend) << backend.error().message();
  const std::vector<int64_t> sr{16000};
  const int64_t state_shape[] = {2, 1, 128}, sr_shape[] = {1};
  // Same layout twice, a shorter input, then the first layout again.
  const size_t lengths[] = {576, 576, 288, 576, 576};
  for (size_t run = 0; run < std::size(lengths); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<float> input(lengths[run]), state(256);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(run * 1000 + i % 97) * 0.001f;
    for (size_t i = 0; i < state.size(); ++i) state[i] = static_cast<float>(run) + static_cast<float>(i) * 0.01f;
    const int64_t input_shape[] = {1, static_cast<int64_t>(input.size())};
    const TensorInput inputs[] = {{"input", std::span<const float>(input), input_shape},
                                  {"state", std::span<const float>(state), state_shape},
                                  {"sr", std::span<const int64_t>(sr), sr_shape}};
    auto out = (*backend)->run(inputs);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(*(*out)[0].f32(), std::vector<float>{*std::max_element(input.begin(), input.end())});
    std::vector<float> next(state);
    for (float& x : next) x += 1.0f;
    EXPECT_EQ(*(*out)[1].f32(), next);
    EXPECT_EQ(*(*out)[2].f32(), input);
    EXPECT_EQ((*out)[2].shape, (std::vector<int64_t>{1, static_cast<int64_t>(input.size())}));
  }
}

}  // namespace
}  // namespace kelvra::vad
