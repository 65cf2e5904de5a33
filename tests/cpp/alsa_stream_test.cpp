// The stream layer against the "streams" test world: what an open grants or refuses, what the
// input and output workers deliver, how they report device faults, and that release always ends
// a worker. Waits are bounded by a deadline on a condition variable, never by sleeping.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa/host.hpp"
#include "alsa/stream.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;
using namespace std::chrono_literals;

const bool world_selected = (kelvra::test::use_alsa_world("streams"), true);

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr auto kDeadline = 10s;

AudioDevice device(const std::string& pcm_name) {
  static auto host = default_audio_host();
  AudioDevice d;
  d.pcm_name = pcm_name;
  d.context = host ? host->context : nullptr;
  return d;
}

StreamParams fixed(uint32_t frames, uint32_t rate = kRate) { return {rate, kChannels, frames}; }
StreamParams device_default(uint32_t rate = kRate) { return {rate, kChannels, std::nullopt}; }

int64_t nanos(const StreamTimestamp& t) { return t.seconds * 1'000'000'000 + t.nanoseconds; }

float ramp(uint64_t k) { return static_cast<float>(static_cast<int64_t>(k % 32768) - 16384) / 32768.0f; }

std::string out_path(const std::string& name) { return std::string(KELVRA_TEST_ALSA_DIR) + "/out/" + name; }

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Open descriptors, not counting the listing's own.
size_t open_fd_count() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count - 1;
}

// What a stream's callbacks saw, shared between the worker and the test.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<float>> periods;
  std::vector<std::string> errors;
  // Output: number of the fill calls, and whether every buffer arrived silent.
  size_t fills = 0;
  bool all_silent = true;
  // Per call: the callback time and the device time (capture or playback), in nanoseconds.
  std::vector<std::pair<int64_t, int64_t>> times;

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return pred(*this); });
  }
  size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

InputDataCallback record_periods(std::shared_ptr<Record> r) {
  return [r](std::span<const float> samples, const InputCallbackInfo& info) {
    std::lock_guard lock(r->mutex);
    r->times.emplace_back(nanos(info.callback), nanos(info.capture));
    r->periods.emplace_back(samples.begin(), samples.end());
    r->changed.notify_all();
  };
}

StreamErrorCallback record_errors(std::shared_ptr<Record> r) {
  return [r](const AudioStreamError& e) {
    std::lock_guard lock(r->mutex);
    r->errors.push_back(e.message());
    r->changed.notify_all();
  };
}

// Fills period k with the values k * n + j (j the sample's place), scaled into the float range,
// so the sink's bytes tell which fill produced them and in which order.
float fill_value(size_t k, size_t n, size_t j) { return static_cast<float>((k * n + j) % 65536) / 65536.0f; }

OutputFillCallback record_fills(std::shared_ptr<Record> r) {
  return [r](std::span<float> buffer, const OutputCallbackInfo& info) {
    std::lock_guard lock(r->mutex);
    r->times.emplace_back(nanos(info.callback), nanos(info.playback));
    for (float v : buffer) r->all_silent = r->all_silent && v == 0.0f;
    for (size_t j = 0; j < buffer.size(); ++j) buffer[j] = fill_value(r->fills, buffer.size(), j);
    r->fills++;
    r->changed.notify_all();
  };
}

std::string backend(std::string_view description) { return backend_error_text(description); }

// ---- Open ---------------------------------------------------------------------------------------

TEST(StreamOpen, GrantsTheRequestedPeriodInBothDirections) {
  auto r = std::make_shared<Record>();
  auto input = open_input_stream(device("s_ramp"), fixed(480), record_periods(r), record_errors(r));
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_TRUE(input->is_open());
  EXPECT_EQ(input->period_frames(), 480u);
  release_audio_stream(std::move(*input));
  EXPECT_FALSE(input->is_open());

  auto output = open_output_stream(device("s_play"), device_default(), record_fills(r), record_errors(r));
  ASSERT_TRUE(output) << output.error().message();
  // The device's own choice, its only period.
  EXPECT_EQ(output->period_frames(), 2400u);
}

struct OpenFailureCase {
  const char* pcm;
  StreamParams params;
  std::string message;
};

TEST(StreamOpen, RefusalsCarryTheirTexts) {
  const std::string unsupported = "The requested stream configuration is not supported by the device.";
  const std::string unavailable = "The requested device is no longer available. For example, it has been unplugged.";
  const std::string no_float = backend(kNoFloatFormatText);
  const OpenFailureCase cases[] = {
      {"s_buffer", fixed(255), unsupported},
      {"s_buffer", fixed(4097), unsupported},
      {"s_busy", fixed(480), unavailable},
      {"s_busy", device_default(), unavailable},
      {"no_such_pcm", fixed(480), unavailable},
      {"s_open_eperm", device_default(), unavailable},
      {"s_open_enotsupp", device_default(), unavailable},
      {"s_open_eacces", device_default(),
       backend("ALSA function 'snd_pcm_open' failed with error 'Permission denied (13)'")},
      {"s_open_einval", device_default(), "The requested device does not support this capability (invalid argument)"},
      {"s_s16", fixed(480), no_float},
      {"s_s16", device_default(), no_float},
      // Big-endian floats only: refused rather than handing byte-swapped samples on.
      {"s_float_be", fixed(480), no_float},
      {"s_rate48", fixed(480, 44100),
       backend("ALSA function 'snd_pcm_hw_params_set_rate' failed with error 'Invalid argument (22)'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcm);
    auto input = open_input_stream(device(c.pcm), c.params, [](auto, auto&) {}, [](auto&) {});
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message(), c.message);
    auto output = open_output_stream(device(c.pcm), c.params, [](auto, auto&) {}, [](auto&) {});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.message);
  }
}

TEST(StreamOpen, RequestsAtTheBufferLimitsOpen) {
  for (uint32_t n : {256u, 4096u}) {
    auto input = open_input_stream(device("s_buffer"), fixed(n), [](auto, auto&) {}, [](auto&) {});
    ASSERT_TRUE(input) << n << ": " << input.error().message();
    EXPECT_GT(input->period_frames(), 0u);
  }
}

TEST(StreamOpen, ManyCyclesLeakNoDescriptor) {
  // One cycle first, so that whatever ALSA keeps open for the process is already counted.
  { auto warm = open_input_stream(device("s_ramp"), fixed(480), [](auto, auto&) {}, [](auto&) {}); }
  const size_t before = open_fd_count();
  for (int i = 0; i < 50; ++i) {
    auto input = open_input_stream(device("s_ramp"), fixed(480), [](auto, auto&) {}, [](auto&) {});
    ASSERT_TRUE(input);
    play_audio_stream(*input);
    release_audio_stream(std::move(*input));
    auto output = open_output_stream(device("s_play"), device_default(), [](auto, auto&) {}, [](auto&) {});
    ASSERT_TRUE(output);
    play_audio_stream(*output);
    // Destroying a stream releases it as release_audio_stream does.
    auto failed = open_input_stream(device("s_s16"), fixed(480), [](auto, auto&) {}, [](auto&) {});
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(StreamOpen, OutOfDescriptorsEveryStepFailsCleanly) {
  // With the descriptor limit raised one at a time from what is open now, the open fails first in
  // ALSA, then in the wake pipe, and finally succeeds; no failure leaves a descriptor behind.
  // One open first: the sanitizers' type checks test memory through a pipe of their own the first
  // time they meet a type, which would fail under the limit.
  { auto warm = open_output_stream(device("s_play"), device_default(), [](auto, auto&) {}, [](auto&) {}); }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const size_t before = open_fd_count();
  bool saw_pipe_failure = false, opened = false;
  for (rlim_t extra = 0; extra < 32 && !opened; ++extra) {
    rlimit limit = saved;
    limit.rlim_cur = before + extra;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    auto output = open_output_stream(device("s_play"), device_default(), [](auto, auto&) {}, [](auto&) {});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (output) {
      opened = true;
      release_audio_stream(std::move(*output));
    } else {
      saw_pipe_failure |= output.error().message() == backend(std::string(kWakePipeText) + ": Too many open files");
    }
    EXPECT_EQ(open_fd_count(), before) << "limit " << before + extra;
  }
  EXPECT_TRUE(saw_pipe_failure);
  EXPECT_TRUE(opened);
}

// The flags of every pipe this process holds open, by descriptor, from /proc/self/fdinfo.
std::map<std::string, unsigned long> pipe_flags() {
  std::map<std::string, unsigned long> flags;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return flags;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target).rfind("pipe:", 0) != 0) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        flags[entry->d_name] = std::stoul(octal, nullptr, 8);
      }
    }
  }
  closedir(dir);
  return flags;
}

TEST(StreamOpen, TheWakePipeIsNotInheritedByChildProcesses) {
  const auto before = pipe_flags();
  auto input = open_input_stream(device("s_ramp"), fixed(2400), [](auto, auto&) {}, [](auto&) {});
  ASSERT_TRUE(input);
  size_t added = 0;
  for (const auto& [fd, f] : pipe_flags()) {
    if (before.contains(fd)) continue;
    ++added;
    EXPECT_TRUE(f & O_CLOEXEC) << "descriptor " << fd << " flags " << std::oct << f;
  }
  EXPECT_EQ(added, 2u);
}

TEST(StreamOpen, MovingAStreamMovesItsWakePipe) {
  auto r = std::make_shared<Record>();
  auto input = open_input_stream(device("s_ramp"), fixed(2400), record_periods(r), record_errors(r));
  ASSERT_TRUE(input);
  AudioStream moved(std::move(*input));
  AudioStream assigned;
  assigned = std::move(moved);
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.periods.size() >= 2; }));
  // Only the last holder wakes and joins the worker; the moved-from ones hold nothing.
  EXPECT_FALSE(input->is_open());
  EXPECT_FALSE(moved.is_open());
  release_audio_stream(std::move(assigned));
  EXPECT_TRUE(r->errors.empty());
}

// ---- Input worker -------------------------------------------------------------------------------

TEST(InputWorker, DeliversPeriodsInOrderBitForBit) {
  auto r = std::make_shared<Record>();
  auto input = open_input_stream(device("s_ramp"), fixed(2400), record_periods(r), record_errors(r));
  ASSERT_TRUE(input) << input.error().message();
  play_audio_stream(*input);
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.periods.size() >= 6; }));
  release_audio_stream(std::move(*input));
  // Released: the worker has ended and no callback runs any more.
  std::lock_guard lock(r->mutex);
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  uint64_t k = 0;
  for (const auto& period : r->periods) {
    ASSERT_EQ(period.size(), 2400u * kChannels);
    for (float v : period) ASSERT_EQ(v, ramp(k++)) << "sample " << k - 1;
  }
  // Callback times count up from the stream's start; a period was captured before its callback.
  for (size_t i = 0; i < r->times.size(); ++i) {
    EXPECT_GE(r->times[i].first, 0);
    EXPECT_LE(r->times[i].second, r->times[i].first);
    if (i > 0) {
      EXPECT_GE(r->times[i].first, r->times[i - 1].first);
    }
  }
}

TEST(InputWorker, ASignalThatInterruptsThePollIsNoError) {
  // A handler without SA_RESTART, and the signal blocked on this thread only after the worker
  // exists, so that the worker is the one thread left to take it.
  struct sigaction action{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction saved{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  auto r = std::make_shared<Record>();
  auto input = open_input_stream(device("s_ramp"), fixed(2400), record_periods(r), record_errors(r));
  ASSERT_TRUE(input) << input.error().message();
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  for (size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(r->wait([&](Record& rec) { return rec.periods.size() >= i; }));
    kill(getpid(), SIGUSR1);
  }
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.periods.size() >= 6; }));
  release_audio_stream(std::move(*input));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR1, &saved, nullptr);
  std::lock_guard lock(r->mutex);
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  uint64_t k = 0;
  for (const auto& period : r->periods)
    for (float v : period) ASSERT_EQ(v, ramp(k++));
}

// s_xrun_pollerr shows the xrun as a kernel device does, with POLLERR beside POLLIN: still an xrun.
TEST(InputWorker, AnXrunIsReportedAndTheWorkerGoesOn) {
  for (const char* name : {"s_xrun", "s_xrun_pollerr"}) {
    SCOPED_TRACE(name);
    auto r = std::make_shared<Record>();
    auto input = open_input_stream(device(name), fixed(4800), record_periods(r), record_errors(r));
    ASSERT_TRUE(input) << input.error().message();
    ASSERT_TRUE(r->wait([](Record& rec) { return !rec.errors.empty(); }));
    {
      std::lock_guard lock(r->mutex);
      EXPECT_EQ(r->errors.front(), "Buffer underrun/overrun occurred.");
      // What came before the xrun is still the ramp, in order.
      uint64_t k = 0;
      for (const auto& period : r->periods)
        for (float v : period) ASSERT_EQ(v, ramp(k++));
    }
    // The prepared PCM is not started again, so the worker now waits in poll for good: release
    // must wake it.
    release_audio_stream(std::move(*input));
    EXPECT_EQ(r->error_count(), 1u);
  }
}

// ---- Output worker ------------------------------------------------------------------------------

TEST(OutputWorker, FillsEachPeriodOnceAndTheSinkGetsExactlyThat) {
  auto r = std::make_shared<Record>();
  auto output = open_output_stream(device("s_sink"), device_default(), record_fills(r), record_errors(r));
  ASSERT_TRUE(output) << output.error().message();
  play_audio_stream(*output);
  const size_t n = output->period_frames() * kChannels;
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.fills >= 8; }));
  release_audio_stream(std::move(*output));
  std::lock_guard lock(r->mutex);
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  EXPECT_TRUE(r->all_silent);
  // A period is played after its fill, and fills come in time order.
  for (size_t i = 0; i < r->times.size(); ++i) {
    EXPECT_GE(r->times[i].second, r->times[i].first);
    if (i > 0) {
      EXPECT_GE(r->times[i].first, r->times[i - 1].first);
    }
  }
  // Every fill was written before the worker waited again, so the sink holds all of them.
  const auto played = read_floats(out_path("s_sink.raw"));
  ASSERT_EQ(played.size(), r->fills * n);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], fill_value(i / n, n, i % n)) << "sample " << i;
}

TEST(OutputWorker, AnUnderrunIsReportedAndPlaybackRecovers) {
  for (const char* name : {"s_xrun", "s_xrun_pollerr"}) {
    SCOPED_TRACE(name);
    auto r = std::make_shared<Record>();
    auto output = open_output_stream(device(name), device_default(), record_fills(r), record_errors(r));
    ASSERT_TRUE(output) << output.error().message();
    play_audio_stream(*output);
    ASSERT_TRUE(r->wait([](Record& rec) { return !rec.errors.empty(); }));
    const size_t fills_at_error = [&] {
      std::lock_guard lock(r->mutex);
      return r->fills;
    }();
    ASSERT_TRUE(r->wait([&](Record& rec) { return rec.fills >= fills_at_error + 3; }));
    release_audio_stream(std::move(*output));
    std::lock_guard lock(r->mutex);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors.front(), "Buffer underrun/overrun occurred.");
    EXPECT_TRUE(r->all_silent);
  }
}

TEST(OutputWorker, AWriteThatUnderrunsIsRecoveredAndTheSameBufferWrittenAgain) {
  auto r = std::make_shared<Record>();
  auto output = open_output_stream(device("s_write_epipe"), device_default(), record_fills(r), record_errors(r));
  ASSERT_TRUE(output) << output.error().message();
  play_audio_stream(*output);
  const size_t n = output->period_frames() * kChannels;
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.fills >= 8; }));
  release_audio_stream(std::move(*output));
  std::lock_guard lock(r->mutex);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors.front(), "Buffer underrun/overrun occurred.");
  // No fill was lost or repeated: the failed period reached the sink on the retry.
  const auto played = read_floats(out_path("s_write_epipe.raw"));
  ASSERT_EQ(played.size(), r->fills * n);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], fill_value(i / n, n, i % n)) << "sample " << i;
}

TEST(OutputWorker, AShortWriteIsReportedAndOnlyTheRestWrittenAgain) {
  auto r = std::make_shared<Record>();
  auto output = open_output_stream(device("s_short_write"), device_default(), record_fills(r), record_errors(r));
  ASSERT_TRUE(output) << output.error().message();
  play_audio_stream(*output);
  const size_t n = output->period_frames() * kChannels;
  ASSERT_TRUE(r->wait([](Record& rec) { return rec.fills >= 6; }));
  release_audio_stream(std::move(*output));
  std::lock_guard lock(r->mutex);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors.front(), backend(short_write_text(2400, 1200)));
  // Every sample exactly once and in order: nothing written twice, nothing dropped.
  const auto played = read_floats(out_path("s_short_write.raw"));
  ASSERT_EQ(played.size(), r->fills * n);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], fill_value(i / n, n, i % n)) << "sample " << i;
}

// ---- Faults that last and faults that pass -------------------------------------------------------

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(Faults, OneThatLastsIsReportedOnceWithoutSpinningAndReleaseStillEndsTheWorker) {
  const std::string poll_error = backend(kPollErrorText);
  const std::string write_failed = backend("ALSA function 'snd_pcm_writei' failed with error 'I/O error (5)'");
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "s_write_fail, playback" : "s_pollerr, capture");
    auto r = std::make_shared<Record>();
    auto stream = output
                      ? open_output_stream(device("s_write_fail"), device_default(), record_fills(r), record_errors(r))
                      : open_input_stream(device("s_pollerr"), fixed(4800), record_periods(r), record_errors(r));
    ASSERT_TRUE(stream) << stream.error().message();
    play_audio_stream(*stream);
    ASSERT_TRUE(r->wait([](Record& rec) { return !rec.errors.empty(); }));
    // The fault lasts: every try meets it again. Time has to pass for repeats to show, and a
    // worker that spun would spend all of it on the processor.
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(600ms);
    const double cpu_used = cpu_seconds() - cpu_before;
    release_audio_stream(std::move(*stream));
    std::lock_guard lock(r->mutex);
    ASSERT_EQ(r->errors.size(), 1u) << r->errors.back();
    EXPECT_EQ(r->errors.front(), output ? write_failed : poll_error);
    EXPECT_LT(cpu_used, 0.3);
    // Output: the same buffer is retried, the fill is not called again while the write fails.
    if (output) {
      EXPECT_EQ(r->fills, 3u);
    }
  }
}

TEST(Faults, OnceAFaultPassesADifferentOneGetsItsOwnReportAndNothingIsLost) {
  // s_fault_burst: six POLLERRs in a row, later (playback) six failed writes in a row.
  const std::string poll_error = backend(kPollErrorText);
  const std::string write_failed = backend("ALSA function 'snd_pcm_writei' failed with error 'I/O error (5)'");
  {
    auto r = std::make_shared<Record>();
    auto input = open_input_stream(device("s_fault_burst"), fixed(4800), record_periods(r), record_errors(r));
    ASSERT_TRUE(input) << input.error().message();
    ASSERT_TRUE(r->wait([](Record& rec) { return rec.periods.size() >= 6; }));
    release_audio_stream(std::move(*input));
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->errors, std::vector<std::string>{poll_error});
    uint64_t k = 0;
    for (const auto& period : r->periods)
      for (float v : period) ASSERT_EQ(v, ramp(k++)) << "sample " << k - 1;
  }
  {
    auto r = std::make_shared<Record>();
    auto output = open_output_stream(device("s_fault_burst"), device_default(), record_fills(r), record_errors(r));
    ASSERT_TRUE(output) << output.error().message();
    play_audio_stream(*output);
    const size_t n = output->period_frames() * kChannels;
    ASSERT_TRUE(r->wait([](Record& rec) { return rec.fills >= 8; }));
    release_audio_stream(std::move(*output));
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->errors, (std::vector<std::string>{poll_error, write_failed}));
    // The failed period reached the sink on the retry that succeeded; no fill lost or repeated.
    const auto played = read_floats(out_path("s_fault_burst.raw"));
    ASSERT_EQ(played.size(), r->fills * n);
    for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], fill_value(i / n, n, i % n)) << "sample " << i;
  }
}

TEST(Faults, OneThatPassesCostsNoAudio) {
  // Real-time pacing is the point here: s_pollerr_once is not patient, and its buffer holds two
  // 200 ms periods. A single POLLERR comes when one period waits (capture) or one is left to play
  // (playback); a worker that then waited a whole period before looking again would overrun or
  // underrun. Retrying soon, it goes on as if nothing happened, with 200 ms of slack.
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "playback" : "capture");
    auto r = std::make_shared<Record>();
    auto stream = output ? open_output_stream(device("s_pollerr_once"), device_default(), record_fills(r),
                                              record_errors(r))
                         : open_input_stream(device("s_pollerr_once"), fixed(19200), record_periods(r),
                                             record_errors(r));
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_EQ(stream->period_frames(), 9600u);
    play_audio_stream(*stream);
    ASSERT_TRUE(r->wait([](Record& rec) { return rec.periods.size() + rec.fills >= 6; }));
    release_audio_stream(std::move(*stream));
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->errors, std::vector<std::string>{backend(kPollErrorText)});
    uint64_t k = 0;
    for (const auto& period : r->periods)
      for (float v : period) ASSERT_EQ(v, ramp(k++)) << "sample " << k - 1;
  }
}

// ---- Release ------------------------------------------------------------------------------------

TEST(Release, WakesAWorkerBlockedInPoll) {
  // Periods of 16 s: the worker sits in poll with nothing due, and only the wake pipe can end it
  // before the first period. Half a period is a bound that no slow machine comes near.
  auto r = std::make_shared<Record>();
  auto input = open_input_stream(device("s_ramp"), {1000, kChannels, 16000}, record_periods(r), record_errors(r));
  ASSERT_TRUE(input) << input.error().message();
  ASSERT_EQ(input->period_frames(), 16000u);
  const auto started = std::chrono::steady_clock::now();
  release_audio_stream(std::move(*input));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_TRUE(r->periods.empty());
  EXPECT_TRUE(r->errors.empty());
}

TEST(Release, FromAnotherThreadWhileStreaming) {
  for (int i = 0; i < 10; ++i) {
    auto r = std::make_shared<Record>();
    auto input = open_input_stream(device("s_ramp"), fixed(2400), record_periods(r), record_errors(r));
    auto output = open_output_stream(device("s_play"), device_default(), record_fills(r), record_errors(r));
    ASSERT_TRUE(input);
    ASSERT_TRUE(output);
    play_audio_stream(*input);
    play_audio_stream(*output);
    ASSERT_TRUE(r->wait([](Record& rec) { return !rec.periods.empty() && rec.fills > 0; }));
    std::thread releaser([&] {
      release_audio_stream(std::move(*input));
      release_audio_stream(std::move(*output));
    });
    releaser.join();
    EXPECT_EQ(r->error_count(), 0u);
  }
}

TEST(Release, ManyStartReleaseCyclesRightAfterOpen) {
  // Released at once, mostly before the worker reaches its first poll: it must see the stop
  // request whichever side of the poll it is on.
  for (int i = 0; i < 200; ++i) {
    auto input = open_input_stream(device("s_ramp"), fixed(64), [](auto, auto&) {}, [](auto&) {});
    ASSERT_TRUE(input);
    play_audio_stream(*input);
    release_audio_stream(std::move(*input));
  }
}

}  // namespace
