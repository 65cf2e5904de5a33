// The window step over a scripted backend: windowing, context and state carry-over, the choice of
// probability, and the failure pattern. No runtime is loaded in this process, so the fork check
// always passes here (see vad_fork_test for the refusal).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>

#include "vad/runtime.hpp"
#include "vad/silero.hpp"

namespace kelvra::vad {
namespace {

// Copies of the three inputs one window run received, taken out of the spans so a test can check
// them after process_samples returns.
struct RecordedRun {
  std::vector<float> input;
  std::vector<int64_t> input_shape;
  std::vector<float> state;
  std::vector<int64_t> sr;
};

using Script = std::function<std::expected<std::vector<TensorOutput>, AudioError>(const RecordedRun&)>;

// Builds a one-dimensional output whose shape is its value count, e.g. three values give shape
// {3}; the i64 form lets a test hand back a tensor of the wrong element type.
TensorOutput f32_output(std::string name, std::vector<float> values) {
  return {std::move(name), {static_cast<int64_t>(values.size())}, std::move(values)};
}
TensorOutput i64_output(std::string name, std::vector<int64_t> values) {
  return {std::move(name), {static_cast<int64_t>(values.size())}, std::move(values)};
}

// Probability: the last sample of the window. Next state: every value of the state plus one.
std::expected<std::vector<TensorOutput>, AudioError> healthy(const RecordedRun& run) {
  // Adding one per run makes the state a run counter: the k-th window, counting from zero,
  // receives a state of all k, which the context-and-state test checks.
  std::vector<float> next = run.state;
  for (float& v : next) v += 1.0f;
  return std::vector<TensorOutput>{f32_output("output", {run.input.back()}), f32_output("stateN", next)};
}

// Checks that each run gets exactly input, state and sr in that order, with state shaped {2, 1,
// 128} (256 values), records a copy, then lets the current script answer.
class ScriptedBackend final : public InferenceBackend {
 public:
  // Neither pointer is owned; both must outlive the backend, which the harness arranges by owning
  // runs and script itself.
  ScriptedBackend(std::vector<RecordedRun>* runs, Script* script) : runs_(runs), script_(script) {}
  std::expected<std::vector<TensorOutput>, AudioError> run(std::span<const TensorInput> inputs) override {
    RecordedRun r;
    EXPECT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].name, "input");
    EXPECT_EQ(inputs[1].name, "state");
    EXPECT_EQ(inputs[2].name, "sr");
    // std::get throws if the variant holds another element type, so a wrong input type fails the
    // test here.
    auto in = std::get<std::span<const float>>(inputs[0].data);
    r.input.assign(in.begin(), in.end());
    r.input_shape.assign(inputs[0].shape.begin(), inputs[0].shape.end());
    auto st = std::get<std::span<const float>>(inputs[1].data);
    r.state.assign(st.begin(), st.end());
    EXPECT_EQ(std::vector<int64_t>(inputs[1].shape.begin(), inputs[1].shape.end()), (std::vector<int64_t>{2, 1, 128}));
    auto sr = std::get<std::span<const int64_t>>(inputs[2].data);
    r.sr.assign(sr.begin(), sr.end());
    runs_->push_back(r);
    // The script sees the stored copy, so what it computes from and what the test later inspects
    // are the same record.
    return (*script_)(runs_->back());
  }

 private:
  std::vector<RecordedRun>* runs_;
  Script* script_;
};

// runs and script are declared before vad, so they exist when the backend takes their addresses;
// the with_backend result is dereferenced, so only a rate it accepts (16000 or 8000 here) may be
// passed.
struct Harness {
  explicit Harness(uint32_t rate)
      : vad(*SileroVad::with_backend(std::make_unique<ScriptedBackend>(&runs, &script), rate, 0.5f)) {}
  std::vector<RecordedRun> runs;
  // The backend reads this member on every run, so a test may replace it after construction and
  // between calls.
  Script script = healthy;
  SileroVad vad;
};

// With step 1 each value equals its position, e.g. ramp(3, 100, 1) is {100, 101, 102}, so a
// pending buffer can be matched to the exact tail of what was fed.
std::vector<float> ramp(size_t n, float start = 0.0f, float step = 1e-4f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(VadWindowStep, StartsReadyWithWindowAndContextSizesOfTheRate) {
  // Context is one eighth of the window, 64 samples at 16000 Hz and 32 at 8000 Hz; at both rates
  // the state holds 256 values and starts at zero.
  for (auto [rate, window] : {std::pair<uint32_t, size_t>{16000, 512}, {8000, 256}}) {
    Harness h(rate);
    EXPECT_EQ(h.vad.window_size(), window);
    EXPECT_EQ(h.vad.context_size(), window / 8);
    EXPECT_EQ(h.vad.context().size(), window / 8);
    EXPECT_EQ(h.vad.state().size(), 256u);
    EXPECT_TRUE(std::all_of(h.vad.state().begin(), h.vad.state().end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(h.vad.context().begin(), h.vad.context().end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(h.vad.pending().empty());
  }
  // A rate other than the two accepted makes with_backend return an empty result instead of a
  // detector.
  EXPECT_FALSE(SileroVad::with_backend(std::make_unique<ScriptedBackend>(nullptr, nullptr), 44100, 0.5f));
}

// Calls of different sizes at both rates: how many windows each call runs and what stays pending.
TEST(VadWindowStep, PendingSamplesCarryOverBetweenCalls) {
  struct Case {
    uint32_t rate;
    std::vector<size_t> calls;
    std::vector<size_t> runs_after;
    std::vector<size_t> pending_after;
  };
  // First case traced: 1600 samples run 3 windows of 512 (1536), leaving 64; the next 1600 make
  // 1664, three more windows, 128 left; 100 more make 228, below a window, so no run. At 8000 Hz
  // the window is 256, so the same calls run twice as many windows. Six calls of 100 reach 600
  // only on the sixth, running one window and leaving 88.
  const Case cases[] = {
      {16000, {1600, 1600, 100}, {3, 6, 6}, {64, 128, 228}},
      {16000, {100, 100, 100, 100, 100, 100}, {0, 0, 0, 0, 0, 1}, {100, 200, 300, 400, 500, 88}},
      {16000, {4000, 4000}, {7, 15}, {416, 320}},
      {8000, {1600, 1600, 100}, {6, 12, 12}, {64, 128, 228}},
      {8000, {4000}, {15}, {160}},
  };
  for (const auto& c : cases) {
    Harness h(c.rate);
    size_t fed = 0;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      auto samples = ramp(c.calls[i], static_cast<float>(fed), 1.0f);  // sample value = its position
      fed += c.calls[i];
      auto p = h.vad.process_samples(samples);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(h.runs.size(), c.runs_after[i]) << c.rate << " call " << i;
      EXPECT_EQ(h.vad.pending().size(), c.pending_after[i]) << c.rate << " call " << i;
      // A call that ran no window returns probability 0, not the last one seen.
      if (h.runs.size() == (i == 0 ? 0 : c.runs_after[i - 1])) {
        EXPECT_EQ(*p, 0.0f);
      }
    }
    // Whatever is pending is exactly the tail of everything fed, in order.
    auto all = ramp(fed, 0.0f, 1.0f);
    // Values equal positions, so the expected pending data is the last pending-size positions of
    // the whole stream.
    std::vector<float> tail(all.end() - static_cast<std::ptrdiff_t>(h.vad.pending().size()), all.end());
    EXPECT_EQ(std::vector<float>(h.vad.pending().begin(), h.vad.pending().end()), tail);
  }
}

TEST(VadWindowStep, EveryWindowGetsTheContextAndStateThePreviousOneLeft) {
  for (uint32_t rate : {16000u, 8000u}) {
    Harness h(rate);
    const size_t w = h.vad.window_size();
    const size_t c = h.vad.context_size();
    // 3w + 5 samples run exactly three windows and leave five pending.
    auto samples = ramp(3 * w + 5, 0.5f);
    ASSERT_TRUE(h.vad.process_samples(samples));
    ASSERT_EQ(h.runs.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      const auto& r = h.runs[k];
      // Each run input is context followed by window, e.g. 64 + 512 = 576 values at 16000 Hz,
      // shaped {1, 576}.
      ASSERT_EQ(r.input.size(), c + w);
      EXPECT_EQ(r.input_shape, (std::vector<int64_t>{1, static_cast<int64_t>(c + w)}));
      EXPECT_EQ(r.sr, (std::vector<int64_t>{rate}));
      // The first window sees an all-zero context; window k sees the last c samples of window k -
      // 1, the samples just before its own start.
      std::vector<float> expected_context =
          k == 0 ? std::vector<float>(c, 0.0f)
                 : std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(k * w - c),
                                      samples.begin() + static_cast<std::ptrdiff_t>(k * w));
      EXPECT_EQ(std::vector<float>(r.input.begin(), r.input.begin() + static_cast<std::ptrdiff_t>(c)),
                expected_context);
      EXPECT_EQ(std::vector<float>(r.input.begin() + static_cast<std::ptrdiff_t>(c), r.input.end()),
                std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(k * w),
                                   samples.begin() + static_cast<std::ptrdiff_t>((k + 1) * w)));
      // The state passed in equals k because healthy added one for each earlier window.
      EXPECT_EQ(r.state, std::vector<float>(256, static_cast<float>(k)));
    }
    // After the third run the detector keeps a state of all 3 and the tail of the third window as
    // context for the next call.
    EXPECT_EQ(std::vector<float>(h.vad.state().begin(), h.vad.state().end()), std::vector<float>(256, 3.0f));
    EXPECT_EQ(std::vector<float>(h.vad.context().begin(), h.vad.context().end()),
              std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(3 * w - c),
                                 samples.begin() + static_cast<std::ptrdiff_t>(3 * w)));
  }
}

// 1600 samples give three windows, each taking one scripted probability; the result is their
// maximum with NaN ignored, and negative maxima and all-NaN both give 0.
TEST(VadWindowStep, ReturnsTheLargestProbabilitySkippingNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> probabilities;
    float expected;
  };
  const Case cases[] = {
      {{0.2f, 0.9f, 0.4f}, 0.9f},    {{0.2f, nan, 0.7f}, 0.7f}, {{nan, nan, nan}, 0.0f},
      {{-0.5f, -0.1f, -2.0f}, 0.0f}, {{nan, 0.3f, nan}, 0.3f},
  };
  for (const auto& c : cases) {
    Harness h(16000);
    size_t next = 0;
    // Captures next by reference so each run takes the next probability; stateN echoes the
    // received state unchanged.
    h.script = [&](const RecordedRun& run) -> std::expected<std::vector<TensorOutput>, AudioError> {
      return std::vector<TensorOutput>{f32_output("output", {c.probabilities[next++]}),
                                       f32_output("stateN", run.state)};
    };
    auto p = h.vad.process_samples(std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.expected);
    // All three probabilities were consumed: one script call per window.
    EXPECT_EQ(next, 3u);
  }
}

// The first output of a repeated name counts; outputs of other names are ignored.
TEST(VadWindowStep, ReadsTheFirstOutputOfEachName) {
  Harness h(16000);
  h.script = [](const RecordedRun&) -> std::expected<std::vector<TensorOutput>, AudioError> {
    // The unknown name extra is skipped, and only the first output and first stateN are used,
    // giving 0.25 and a state of all 7.
    return std::vector<TensorOutput>{f32_output("extra", {5.0f}), f32_output("output", {0.25f}),
                                     f32_output("stateN", std::vector<float>(256, 7.0f)), f32_output("output", {0.75f}),
                                     f32_output("stateN", std::vector<float>(256, 9.0f))};
  };
  auto p = h.vad.process_samples(std::vector<float>(512, 0.0f));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 0.25f);
  EXPECT_EQ(std::vector<float>(h.vad.state().begin(), h.vad.state().end()), std::vector<float>(256, 7.0f));
}

// Interleaved channels are one stream: 1600 stereo samples at 16000 Hz run three windows over the
// samples exactly as given.
TEST(VadWindowStep, InterleavedStereoIsOneStream) {
  Harness h(16000);
  std::vector<float> stereo(1600);
  // Alternating values make any downmix or channel split visible: the second run body must equal
  // samples 512 to 1023 unchanged, after its 64 context samples.
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.25f : -0.25f;
  ASSERT_TRUE(h.vad.process_samples(stereo));
  ASSERT_EQ(h.runs.size(), 3u);
  EXPECT_EQ(std::vector<float>(h.runs[1].input.begin() + 64, h.runs[1].input.end()),
            std::vector<float>(stereo.begin() + 512, stereo.begin() + 1024));
  EXPECT_EQ(h.vad.pending().size(), 64u);
}

// Every failure consumes the failing window, keeps state and context of the last good window, and
// leaves the windows after it pending for the next call.
TEST(VadWindowStep, AFailingWindowIsConsumedAndChangesNothingElse) {
  // One healthy window from the zero state leaves a state of all 1, so this is the state the last
  // good window sets.
  const std::vector<float> good_state(256, 1.0f);
  // Wraps a fixed output list into a script that returns it for every run.
  auto outputs = [&](std::vector<TensorOutput> v) -> Script {
    return [v](const RecordedRun&) -> std::expected<std::vector<TensorOutput>, AudioError> { return v; };
  };
  struct Case {
    const char* what;
    Script script;
    std::string message;
  };
  // Each case breaks one rule about the outputs: missing, wrong element type, empty, or a stateN
  // that is not 256 values. output is checked before stateN, so an i64 output with no stateN
  // reports the output.
  const Case cases[] = {
      {"run fails",
       [](const RecordedRun&) -> std::expected<std::vector<TensorOutput>, AudioError> {
         return std::unexpected(AudioError(audio_error::InferenceFailed{OrtError{"boom"}}));
       },
       "Silero VAD inference failed: boom"},
      {"no output", outputs({f32_output("stateN", good_state)}),
       "ONNX backend error from ort: Silero output `output` missing from session run"},
      {"output i64, no stateN", outputs({i64_output("output", {1})}),
       "ONNX backend error from ort: Silero output `output` must be f32"},
      {"output empty", outputs({f32_output("output", {}), f32_output("stateN", good_state)}),
       "ONNX backend error from ort: Silero output `output` holds no value"},
      {"no stateN", outputs({f32_output("output", {0.5f})}),
       "ONNX backend error from ort: Silero output `stateN` missing from session run"},
      {"stateN i64", outputs({f32_output("output", {0.5f}), i64_output("stateN", std::vector<int64_t>(256, 1))}),
       "ONNX backend error from ort: Silero output `stateN` must be f32"},
      {"stateN short", outputs({f32_output("output", {0.5f}), f32_output("stateN", std::vector<float>(255, 1.0f))}),
       "ONNX backend error from ort: Silero output `stateN` must hold 256 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(16000);
    auto first = ramp(512, 0.1f);
    ASSERT_TRUE(h.vad.process_samples(first));  // one good window: state 1s, context = its tail
    const std::vector<float> context(first.end() - 64, first.end());

    h.script = c.script;
    // 1546 samples hold three windows plus 10; the first fails, so the call stops there with two
    // runs in total and the other 2 × 512 + 10 = 1034 samples still pending.
    auto p = h.vad.process_samples(ramp(3 * 512 + 10, 0.3f));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.vad.pending().size(), 2u * 512 + 10);
    EXPECT_EQ(std::vector<float>(h.vad.state().begin(), h.vad.state().end()), good_state);
    EXPECT_EQ(std::vector<float>(h.vad.context().begin(), h.vad.context().end()), context);

    // An empty call runs the windows a failure left pending.
    h.script = healthy;
    // The two pending windows run as runs 2 and 3, leaving the 10 extra samples.
    auto again = h.vad.process_samples({});
    ASSERT_TRUE(again);
    EXPECT_EQ(h.runs.size(), 4u);
    EXPECT_EQ(h.vad.pending().size(), 10u);
    // The window after the lost one starts from the context of the last good window.
    EXPECT_EQ(std::vector<float>(h.runs[2].input.begin(), h.runs[2].input.begin() + 64), context);
  }
}

TEST(VadWindowStep, AnEmptyCallWithLessThanAWindowPendingReturnsZero) {
  // 200 samples are below the 256-sample window at 8000 Hz, so neither call runs the backend.
  Harness h(8000);
  ASSERT_TRUE(h.vad.process_samples(std::vector<float>(200, 0.9f)));
  auto p = h.vad.process_samples({});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 0.0f);
  EXPECT_TRUE(h.runs.empty());
  EXPECT_EQ(h.vad.pending().size(), 200u);
}

// A model that fails every window removes one window per call while chunks keep coming; the
// backlog is cut so memory stays bounded, and the newest audio is what stays.
TEST(VadWindowStep, BacklogOfAnAlwaysFailingModelStaysBounded) {
  // Each 1600-sample call fails on its first window and removes only 512, so without a cap pending
  // would grow by 1088 per call; the checks hold it to 16000 + 1600 samples and keep the newest
  // sample last.
  Harness h(16000);
  h.script = [](const RecordedRun&) -> std::expected<std::vector<TensorOutput>, AudioError> {
    return std::unexpected(AudioError(audio_error::InferenceFailed{OrtError{"always"}}));
  };
  size_t fed = 0;
  for (int call = 0; call < 200; ++call) {
    auto chunk = ramp(1600, static_cast<float>(fed));
    fed += chunk.size();
    ASSERT_FALSE(h.vad.process_samples(chunk));
    // 16000 samples is one second at this rate, plus one chunk of slack.
    ASSERT_LE(h.vad.pending().size(), 16000u + 1600u);
    ASSERT_EQ(h.vad.pending().back(), chunk.back());
  }
  // One run per call shows each call stops at its first failing window.
  EXPECT_EQ(h.runs.size(), 200u);
  // After 200 calls the growth of 1088 per call has long passed the cap, so at least 16000 samples
  // remain.
  EXPECT_GE(h.vad.pending().size(), 16000u);
}

// runtime_minor_version reads the second dot-separated field as an unsigned 32-bit number: a
// leading plus is accepted, but a minus, a space, trailing letters, an empty or missing field, or
// 4294967296 (one past the maximum) give no value; a missing third field is allowed.
TEST(VadRuntimeText, MinorVersionField) {
  struct Case {
    const char* text;
    std::optional<uint32_t> minor;
  };
  const Case cases[] = {
      {"1.30.0", 30},
      {"1.24.0", 24},
      {"2.30.1", 30},
      {"1.23.2", 23},
      {"1.+24.0", 24},
      {"1.24", 24},
      {"1", std::nullopt},
      {"1..0", std::nullopt},
      {"1.-24.0", std::nullopt},
      {"1. 24.0", std::nullopt},
      {"1.24x.0", std::nullopt},
      {"1.4294967295.0", 4294967295u},
      {"1.4294967296.0", std::nullopt},
      {"", std::nullopt},
      {"1.+.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_minor_version(c.text), c.minor) << c.text;
}

// Each byte that cannot start or continue a valid sequence becomes one three-byte replacement
// sequence, so a three-byte surrogate gives three replacements, a two-byte overlong form two, and
// a truncated lead byte one; valid sequences pass through unchanged.
TEST(VadRuntimeText, InvalidUtf8IsReplaced) {
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xFE"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xA4"));
}

// Only the exact lowercase names verbose, info, warning, error and fatal select a level; wrong
// case, a trailing space, an unknown name, an empty or invalid-byte value, or no variable at all
// fall back to the error level.
TEST(VadRuntimeText, LogLevelFromOrtLog) {
  const std::pair<const char*, ort::LoggingLevel> cases[] = {
      {"verbose", ort::kLogVerbose}, {"info", ort::kLogInfo},   {"warning", ort::kLogWarning},
      {"fatal", ort::kLogFatal},     {"error", ort::kLogError}, {"Warning", ort::kLogError},
      {"debug", ort::kLogError},     {"", ort::kLogError},      {"warning ", ort::kLogError},
      {"\xFF", ort::kLogError},
  };
  for (auto [value, level] : cases) {
    ::setenv("ORT_LOG", value, 1);
    EXPECT_EQ(log_level_from_environment(), level) << value;
  }
  ::unsetenv("ORT_LOG");
  EXPECT_EQ(log_level_from_environment(), ort::kLogError);
}

// Known tensor names map to fixed labels, with stateN sharing the label state; matching is
// case-sensitive, and any other name gets trait_tensor.
TEST(VadBackend, TensorNameLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"input", "input"},        {"state", "state"},         {"sr", "sr"},
      {"output", "output"},      {"stateN", "state"},        {"x", "trait_tensor"},
      {"State", "trait_tensor"}, {"staten", "trait_tensor"},
  };
  for (auto [name, label] : cases) EXPECT_STREQ(intern_tensor_name(name), label) << name;
}

}  // namespace
}  // namespace kelvra::vad
