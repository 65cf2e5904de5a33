// Process-wide behaviour of the start-up: concurrent first start-ups load one library, and a child
// forked after the start-up is refused by the window step without any change to the detector.
// The concurrent test must be the first to start the runtime in this process, so it comes first.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "../vad/vad_test_support.hpp"
#include "vad/runtime.hpp"
#include "vad/silero.hpp"

namespace kelvra::vad {
namespace {

using testing::ScratchDir;

std::vector<float> copy(std::span<const float> v) { return {v.begin(), v.end()}; }

// Half the threads bring the real runtime, half a copy of it under another name: if both were
// opened, both would be mapped.
TEST(VadProcess, ConcurrentFirstStartupsLoadOneLibrary) {
  if (onnx_runtime_started()) GTEST_SKIP() << "the runtime was started by an earlier test of this process";
  ScratchDir dir;
  const std::string copy_path = dir.path() + "/libonnxruntime-copy.so.1";
  std::filesystem::copy_file(testing::real_runtime_path(), copy_path);

  constexpr int kThreads = 8;
  std::barrier gate(kThreads);
  std::vector<std::optional<SileroVad>> detectors(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      auto vad = new_silero_vad({testing::silero_v5_model(), i % 2 == 0 ? testing::real_runtime_path() : copy_path,
                                 i % 4 < 2 ? 16000u : 8000u, 0.5f});
      if (vad) {
        detectors[i].emplace(std::move(*vad));
      } else {
        errors[i] = vad.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(detectors[i]) << i << ": " << errors[i];
  EXPECT_EQ(testing::mapped_runtime_libraries().size(), 1u);
  EXPECT_EQ(runtime_init_pid(), static_cast<uint32_t>(::getpid()));
  for (auto& d : detectors) EXPECT_TRUE(d->process_samples(std::vector<float>(1600, 0.0f)));
}

// Both ways a child can come about: fork() runs the process's fork handlers, _Fork() (like a raw
// system call) runs none, so the child can only be told apart by what the kernel does.
TEST(VadProcess, ForkedChildIsRefusedAndChangesNothing) {
  auto vad = new_silero_vad({testing::silero_v5_model(), testing::real_runtime_path(), 16000, 0.5f});
  ASSERT_TRUE(vad) << vad.error().message();
  std::vector<float> noise(1700);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>((i * 7919) % 200) / 400.0f - 0.25f;
  ASSERT_TRUE(vad->process_samples(noise));
  ASSERT_EQ(vad->pending().size(), 1700u - 3 * 512);
  const uint32_t parent = static_cast<uint32_t>(::getpid());

  struct Way {
    const char* what;
    pid_t (*fork)();
  };
  for (const Way& way : {Way{"fork", [] { return ::fork(); }}, Way{"_Fork", [] { return ::_Fork(); }}}) {
    SCOPED_TRACE(way.what);
    const size_t pending_before = vad->pending().size();
    pid_t child = way.fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);  // a hang in the child ends it instead of the test run
      const auto pending = copy(vad->pending()), state = copy(vad->state()), context = copy(vad->context());
      int failures = 0;
      for (int call = 0; call < 3; ++call) {
        auto p = vad->process_samples(noise);
        const std::string expected = "ONNX Runtime was initialized in pid " + std::to_string(parent) +
                                     " but is being used in pid " + std::to_string(::getpid()) +
                                     ". Python's fork() start method is incompatible with ORT initialization. Use "
                                     "multiprocessing.set_start_method('spawn') or construct Microphone(vad='silero') "
                                     "inside each child process.";
        if (p || p.error().message() != expected || p.error().status() != NapiStatus::GenericFailure) failures |= 1;
      }
      if (runtime_init_pid() != parent) failures |= 2;
      if (copy(vad->pending()) != pending) failures |= 4;
      if (copy(vad->state()) != state) failures |= 8;
      if (copy(vad->context()) != context) failures |= 16;
      if (current_process_id() != static_cast<uint32_t>(::getpid())) failures |= 32;
      ::_exit(failures);  // skip exit handlers: the runtime's threads did not come along
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "failed checks (bits): 1 refusal, 2 pid cell, 4 pending, 8 state, 16 context, 32 process id";

    // The parent is unaffected.
    EXPECT_EQ(current_process_id(), parent);
    auto p = vad->process_samples(noise);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_NE(vad->pending().size(), pending_before + noise.size());
  }
}

}  // namespace
}  // namespace kelvra::vad
