// The capture worker: re-chunking of device periods, the speech step and its cell, PCM encoding,
// and how the worker ends. A recording sink stands in for the binding's thread-safe function and
// a scripted model for ONNX Runtime.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alsa/stream_errors.hpp"
#include "capture_worker.hpp"
#include "encode.hpp"
#include "thread.hpp"

// Allocation failure on demand. The countdown is per thread, and only the capture worker arms its
// own (from its sink), so nothing else in the program ever sees a failure: at 0 the next
// allocation of that thread fails, at n the one after n more. Everything forwards to malloc and
// free, so the sanitizers still see every block, and every form of delete is replaced along with
// new so that no block crosses between our allocator and theirs.
namespace {
thread_local int t_fail_countdown = -1;
}  // namespace

bool should_fail_allocation() noexcept { return t_fail_countdown >= 0 && t_fail_countdown-- == 0; }
#include "failing_new.hpp"

namespace kelvra {
namespace {

using namespace std::chrono_literals;

const std::string kOutOfMemoryLine = "kelvra: audio stream error: A backend-specific error has occurred: out of memory\n";

// ---------------------------------------------------------------------------------------------
// Re-chunking

struct RechunkCase {
  size_t period;
  size_t samples_per_chunk;
  size_t periods;
  std::vector<size_t> chunks_after;  // 1-based period numbers, one entry per chunk
  size_t left_over;
};

class Rechunking : public ::testing::TestWithParam<RechunkCase> {};

TEST_P(Rechunking, ChunksHaveTheConfiguredSizeAndKeepEverySampleInOrder) {
  const RechunkCase& c = GetParam();
  ChunkAccumulator accumulator(c.samples_per_chunk);
  std::vector<size_t> after;
  std::vector<float> delivered;
  float next = 0.0f;
  for (size_t p = 1; p <= c.periods; ++p) {
    std::vector<float> period(c.period);
    for (float& s : period) s = next++;
    accumulator.push(period, [&](std::span<const float> chunk) {
      EXPECT_EQ(chunk.size(), c.samples_per_chunk);
      after.push_back(p);
      delivered.insert(delivered.end(), chunk.begin(), chunk.end());
    });
    EXPECT_LT(accumulator.pending(), c.samples_per_chunk);
  }
  EXPECT_EQ(after, c.chunks_after);
  EXPECT_EQ(accumulator.pending(), c.left_over);
  std::vector<float> expected(delivered.size());
  std::iota(expected.begin(), expected.end(), 0.0f);
  EXPECT_EQ(delivered, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, Rechunking,
    ::testing::Values(RechunkCase{1024, 1600, 8, {2, 4, 5, 7, 8}, 8 * 1024 - 5 * 1600},
                      RechunkCase{4000, 1600, 1, {1, 1}, 800}, RechunkCase{1600, 1600, 3, {1, 2, 3}, 0},
                      // Stereo 100 frames per buffer from 64-frame periods: 128 samples vs 200.
                      RechunkCase{128, 200, 5, {2, 4, 5}, 40}, RechunkCase{10, 64, 6, {}, 60},
                      // A chunk completed from the pending samples, then whole ones out of the period.
                      RechunkCase{3000, 1600, 3, {1, 2, 2, 3, 3}, 1000}));

// ---------------------------------------------------------------------------------------------
// Encoding

struct Int16Case {
  float sample;
  int16_t expected;
};

TEST(CaptureEncoding, Int16ValuesFollowTheScaleTruncateClampRule) {
  const float inf = std::numeric_limits<float>::infinity();
  const Int16Case cases[] = {
      {1.0f, 32767},       {-1.0f, -32768},   {0.5f, 16384},         {-0.5f, -16384},
      {0.99999f, 32767},   {0.00002f, 0},     {-0.00002f, 0},        {1.0f / 32768.0f, 1},
      {-1.0f / 32768.0f, -1}, {inf, 32767},   {-inf, -32768},        {1.5f, 32767},
      {-1.5f, -32768},     {std::nanf(""), 0}, {-std::nanf(""), 0},  {0.0f, 0},
      {-0.0f, 0},          {1.9999f / 32768.0f, 1}, {-1.9999f / 32768.0f, -1},
  };
  std::vector<float> samples;
  for (const auto& c : cases) {
    EXPECT_EQ(encode_int16_sample(c.sample), c.expected) << "sample " << c.sample;
    samples.push_back(c.sample);
  }
  // The same values through a whole chunk: 2 little-endian bytes each.
  PcmBytes bytes = encode_chunk(samples, SampleFormat::Int16);
  ASSERT_EQ(bytes.size(), samples.size() * 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    EXPECT_EQ(value, cases[i].expected) << "index " << i;
  }
}

TEST(CaptureEncoding, Float32KeepsEveryBitPatternIncludingNaNPayloads) {
  const uint32_t patterns[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xbf800000u, 0x7f800000u,
                               0xff800000u, 0x7fc00000u, 0x7fc00001u, 0xffc12345u, 0x7f812345u,
                               0x00000001u, 0x3fc00000u, 0x12345678u};
  std::vector<float> samples;
  for (uint32_t bits : patterns) samples.push_back(std::bit_cast<float>(bits));
  PcmBytes bytes = encode_chunk(samples, SampleFormat::Float32);
  ASSERT_EQ(bytes.size(), samples.size() * 4);
  for (size_t i = 0; i < std::size(patterns); ++i) {
    uint32_t got = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
                   (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    EXPECT_EQ(got, patterns[i]) << "index " << i;
  }
}

TEST(CaptureEncoding, EmptyChunkGivesNoBytes) {
  EXPECT_TRUE(encode_chunk({}, SampleFormat::Int16).empty());
  EXPECT_TRUE(encode_chunk({}, SampleFormat::Float32).empty());
}

// ---------------------------------------------------------------------------------------------
// The worker thread

// Records every post with the probability the cell held at that moment, and signals its own
// release (the worker's last act).
class RecordingSink final : public CaptureSink {
 public:
  // A copy of the bytes, and the slot itself, held as JavaScript holds a Buffer.
  struct Post {
    PcmBytes bytes;
    ChunkBytes slot;
    float probability;
  };
  RecordingSink(ProbabilityCell cell, std::vector<Post>* posts, std::promise<void>* released,
                std::function<void()> on_post)
      : cell_(std::move(cell)), posts_(posts), released_(released), on_post_(std::move(on_post)) {}
  ~RecordingSink() override { released_->set_value(); }
  void post(ChunkBytes bytes) override {
    PcmBytes copy(bytes.view().begin(), bytes.view().end());
    posts_->push_back({std::move(copy), std::move(bytes), load_probability(cell_)});
    if (on_post_) on_post_();
  }

 private:
  ProbabilityCell cell_;
  std::vector<Post>* posts_;
  std::promise<void>* released_;
  std::function<void()> on_post_;
};

// A model whose probability per window comes from a list; a NaN entry makes that run fail.
class ListBackend final : public vad::InferenceBackend {
 public:
  explicit ListBackend(std::vector<float> values) : values_(std::move(values)) {}
  std::expected<std::vector<vad::TensorOutput>, AudioError> run(std::span<const vad::TensorInput>) override {
    float p = values_.empty() ? 0.0f : values_[runs_ % values_.size()];
    ++runs_;
    if (std::isnan(p)) return std::unexpected(AudioError(audio_error::InferenceFailed{OrtError{"scripted failure"}}));
    std::vector<vad::TensorOutput> out(2);
    out[0].name = "output";
    out[0].shape = {1, 1};
    out[0].data = std::vector<float>{p};
    out[1].name = "stateN";
    out[1].shape = {2, 1, 128};
    out[1].data = std::vector<float>(vad::kSileroStateSize, 0.0f);
    return out;
  }

 private:
  std::vector<float> values_;
  size_t runs_ = 0;
};

struct WorkerRun {
  std::vector<RecordingSink::Post> posts;
  std::promise<void> released;
  SharedFlag running = new_shared_flag(true);
  SharedFlag callback_active = new_shared_flag(true);
  ProbabilityCell probability = new_probability_cell();
  CaptureSender sender;
  Thread thread;
  // Runs on the worker after each post, as a JavaScript callback that calls stop() would.
  std::function<void()> on_post;

  void start(uint64_t samples_per_chunk, SampleFormat format, std::optional<vad::SileroVad> detector = {}) {
    auto [tx, rx] = make_channel<AudioChunk>();
    sender = std::move(tx);
    CaptureWorker worker;
    worker.running = running;
    worker.callback_active = callback_active;
    worker.receiver = std::move(rx);
    worker.detector = std::move(detector);
    worker.probability = probability;
    worker.callback = std::make_shared<RecordingSink>(probability, &posts, &released, on_post);
    worker.samples_per_chunk = samples_per_chunk;
    worker.format = format;
    ASSERT_TRUE(Thread::start(thread, [w = std::move(worker)]() mutable { run_capture_worker(std::move(w)); }));
  }
  void send(std::vector<float> samples) { ASSERT_TRUE(sender.send(AudioChunk{std::move(samples), 16000, 1})); }
  // Bounded: a worker that does not end fails the test instead of hanging it.
  bool ended() {
    bool done = released.get_future().wait_for(30s) == std::future_status::ready;
    if (done) thread.join();
    return done;
  }
};

std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) / 65536.0f;
  return v;
}

TEST(CaptureWorkerThread, DeliversWholeChunksInOrderAndDropsTheIncompleteTail) {
  WorkerRun run;
  run.start(1600, SampleFormat::Float32);
  std::vector<float> all;
  for (int p = 0; p < 8; ++p) {
    auto period = ramp(1024, static_cast<float>(p) * 0.0625f - 0.5f);
    all.insert(all.end(), period.begin(), period.end());
    run.send(std::move(period));
  }
  run.sender.reset();  // the input stream is released
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 5u);
  for (size_t i = 0; i < run.posts.size(); ++i) {
    ASSERT_EQ(run.posts[i].bytes.size(), 1600u * 4);
    EXPECT_EQ(std::memcmp(run.posts[i].bytes.data(), all.data() + i * 1600, 1600 * 4), 0) << "chunk " << i;
  }
}

TEST(CaptureWorkerThread, Int16ChunksHoldTwoBytesPerSample) {
  WorkerRun run;
  run.start(6, SampleFormat::Int16);
  run.send({1.0f, -1.0f, 0.5f, std::nanf(""), 1.5f, 1.0f / 32768.0f, 0.25f});
  run.sender.reset();
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 1u);
  const PcmBytes expected = {0xff, 0x7f, 0x00, 0x80, 0x00, 0x40, 0x00, 0x00, 0xff, 0x7f, 0x01, 0x00};
  EXPECT_EQ(run.posts[0].bytes, expected);
}

TEST(CaptureWorkerThread, ClearedRunningFlagEndsTheWorkerBeforeItReadsAnything) {
  WorkerRun run;
  run.running->store(false);
  run.start(4, SampleFormat::Float32);
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(run.posts.empty());
  // The worker's receiver is gone with it: nothing can take a chunk any more.
  EXPECT_FALSE(run.sender.send(AudioChunk{{1, 2, 3, 4}, 16000, 1}).has_value());
}

TEST(CaptureWorkerThread, FlagClearedWhileBlockedEndsAfterTheNextPeriod) {
  WorkerRun run;
  run.start(4, SampleFormat::Float32);
  run.send({0.1f, 0.2f, 0.3f, 0.4f});
  run.running->store(false);
  // The worker may be blocked in its receive: one more period (or the sender's end) wakes it, and
  // it ends at its next look at the flag without draining what is queued behind.
  for (int i = 0; i < 3; ++i) (void)run.sender.send(AudioChunk{{0.5f, 0.6f, 0.7f, 0.8f}, 16000, 1});
  ASSERT_TRUE(run.ended());
  // After the flag is cleared the worker handles at most one more period: the first one, plus
  // possibly the one its pending receive returns. The periods queued behind are never drained.
  EXPECT_LE(run.posts.size(), 2u);
}

TEST(CaptureWorkerThread, FlagClearedMidPeriodStillPostsEveryWholeChunkOfThatPeriod) {
  // The flag is looked at before each receive only: the chunks already cut from a period all go
  // out, and what is queued behind that period is never read.
  WorkerRun run;
  run.on_post = [flag = run.running] { flag->store(false); };
  run.start(512, SampleFormat::Float32);
  auto first = ramp(3 * 512 + 100, -0.5f);
  run.send(first);
  (void)run.sender.send(AudioChunk{ramp(512, 0.25f), 16000, 1});  // may find the worker gone
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(run.posts[i].bytes.size(), 512u * 4);
    EXPECT_EQ(std::memcmp(run.posts[i].bytes.data(), first.data() + i * 512, 512 * 4), 0) << "chunk " << i;
  }
}

TEST(CaptureWorkerThread, EndsWhenTheSenderGoesWhileItWaits) {
  WorkerRun run;
  run.start(1600, SampleFormat::Int16);
  run.sender.reset();
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(run.posts.empty());
}

TEST(CaptureWorkerThread, WithoutDetectorTheProbabilityCellIsNeverWritten) {
  WorkerRun run;
  store_probability(run.probability, 0.375f);
  run.start(512, SampleFormat::Float32);
  for (int i = 0; i < 4; ++i) run.send(ramp(512, 0.0f));
  run.sender.reset();
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 4u);
  for (const auto& post : run.posts) EXPECT_EQ(post.probability, 0.375f);
  EXPECT_EQ(load_probability(run.probability), 0.375f);
}

TEST(CaptureWorkerThread, DetectorSetsTheCellBeforeEachPostAndZeroForChunksWithoutAWindow) {
  // 16000 Hz windows are 512 samples; 256-sample chunks complete one every other chunk.
  auto vad = vad::SileroVad::with_backend(std::make_unique<ListBackend>(std::vector<float>{0.25f, 0.75f}), 16000, 0.5f);
  ASSERT_TRUE(vad);
  WorkerRun run;
  store_probability(run.probability, 0.5f);
  run.start(256, SampleFormat::Int16, std::move(vad));
  for (int i = 0; i < 4; ++i) run.send(ramp(256, 0.0f));
  run.sender.reset();
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 4u);
  const float expected[] = {0.0f, 0.25f, 0.0f, 0.75f};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(run.posts[i].probability, expected[i]) << "chunk " << i;
  EXPECT_EQ(load_probability(run.probability), 0.75f);
}

TEST(CaptureWorkerThread, FailedModelRunLeavesTheCellAndStillDeliversTheChunk) {
  auto vad = vad::SileroVad::with_backend(
      std::make_unique<ListBackend>(std::vector<float>{0.625f, std::nanf("")}), 16000, 0.5f);
  ASSERT_TRUE(vad);
  WorkerRun run;
  run.start(512, SampleFormat::Float32, std::move(vad));
  for (int i = 0; i < 3; ++i) run.send(ramp(512, 0.0f));
  run.sender.reset();
  ASSERT_TRUE(run.ended());
  ASSERT_EQ(run.posts.size(), 3u);
  EXPECT_EQ(run.posts[0].probability, 0.625f);
  EXPECT_EQ(run.posts[1].probability, 0.625f);  // the failed run changed nothing
  EXPECT_EQ(run.posts[2].probability, 0.625f);
  for (const auto& post : run.posts) EXPECT_EQ(post.bytes.size(), 512u * 4);
}

TEST(CaptureWorkerThread, OutOfMemorySilencesTheSessionAndEndsTheWorkerInItsUsualOrder) {
  // The n-th allocation after the first post fails: cutting, the speech step, encoding or posting.
  for (bool with_detector : {false, true}) {
    for (int countdown = 0; countdown < 6; ++countdown) {
      SCOPED_TRACE(testing::Message() << "detector " << with_detector << ", countdown " << countdown);
      std::optional<vad::SileroVad> detector;
      if (with_detector) {
        auto vad = vad::SileroVad::with_backend(std::make_unique<ListBackend>(std::vector<float>{0.5f}), 16000, 0.5f);
        ASSERT_TRUE(vad);
        detector = std::move(*vad);
      }
      WorkerRun run;
      run.on_post = [countdown, armed = false]() mutable {
        if (!std::exchange(armed, true)) t_fail_countdown = countdown;
      };
      ::testing::internal::CaptureStderr();
      run.start(512, SampleFormat::Float32, std::move(detector));
      // More input than the failure needs; the worker must end without the sender going away. Once
      // it has ended, sends find no receiver, so their results are not looked at.
      for (int i = 0; i < 8; ++i) (void)run.sender.send(AudioChunk{ramp(512, 0.0f), 16000, 1});
      const bool ended = run.ended();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), kOutOfMemoryLine);
      ASSERT_TRUE(ended);
      // The input worker now drops its periods instead of queueing them for nobody.
      EXPECT_FALSE(run.callback_active->load());
      EXPECT_TRUE(run.running->load()) << "only stop() clears the running flag";
      EXPECT_GE(run.posts.size(), 1u);
      EXPECT_LT(run.posts.size(), 8u);
      // The receiver went with the worker.
      EXPECT_FALSE(run.sender.send(AudioChunk{ramp(512, 0.0f), 16000, 1}).has_value());
    }
  }
}

// A session already silenced (by stop() or a stream error, whose line was written) says nothing more.
TEST(CaptureWorkerThread, AStoreThatCannotGrowSilencesTheSessionTheSameWay) {
  for (bool already_silenced : {false, true}) {
    SCOPED_TRACE(already_silenced ? "already silenced" : "active");
    // Chunks of 64 KiB, a block each, and every slot stays held by the sink: the fifth chunk needs
    // a new block, which is the first allocation after the fourth post.
    WorkerRun run;
    run.callback_active->store(!already_silenced);
    run.on_post = [&run] {
      if (run.posts.size() == 4) t_fail_countdown = 0;
    };
    ::testing::internal::CaptureStderr();
    run.start(16384, SampleFormat::Float32);
    for (int i = 0; i < 8; ++i) (void)run.sender.send(AudioChunk{ramp(16384, 0.0f), 16000, 1});
    const bool ended = run.ended();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), already_silenced ? "" : kOutOfMemoryLine);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(run.callback_active->load());
    EXPECT_EQ(run.posts.size(), 4u);
    for (const auto& post : run.posts) EXPECT_EQ(post.slot.size(), 16384u * 4);
  }
}

// The line is a Backend stream error's, written without the allocation that making it would take.
TEST(CaptureWorkerThread, TheOutOfMemoryLineIsTheStreamErrorLineOfABackendError) {
  alsa::AudioStreamError error(alsa::stream_error::Backend{"out of memory"});
  EXPECT_EQ("kelvra: audio stream error: " + error.message() + "\n", kCaptureOutOfMemoryLine);
}

}  // namespace
}  // namespace kelvra
