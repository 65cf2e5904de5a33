// Knowing that another thread of this test has gone to sleep in a wait, so that what the wait looks
// at can be changed afterwards: a change made before the waiter has looked would be seen without a
// signal, and a missing signal would go unnoticed. The kernel tells: /proc gives the thread's state.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kelvra::test {

inline pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread `tid` of this process has been seen sleeping (state S) on several reads in a
// row; false when that did not happen within `bound`. Meant for a thread whose only way to sleep is
// the wait in question (no contended lock, no I/O); the reads in a row pass over a brief sleep of
// the sanitizers' own.
inline bool wait_until_asleep(pid_t tid, std::chrono::steady_clock::duration bound) {
  constexpr int kReadsInARow = 3;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int asleep = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold either itself.
    const size_t name_end = line.rfind(')');
    const bool sleeping = name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
    asleep = sleeping ? asleep + 1 : 0;
    if (asleep == kReadsInARow) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace kelvra::test
