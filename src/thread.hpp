// Threads with a stack size of our choosing: the stream workers and the capture worker run deep
// enough call chains (ALSA plugins, ONNX Runtime) that they get 2 MiB rather than the default.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace kelvra {

inline constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) { other.joinable_ = false; }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable here is detached: owners decide explicitly whether to join.
  ~Thread();

  // Starts `body` on a new thread with the given stack size. False when the thread cannot be made;
  // `body` is then released on the calling thread.
  static bool start(Thread& out, std::move_only_function<void()> body, size_t stack_size = kWorkerStackSize);

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace kelvra
