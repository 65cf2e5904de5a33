/*
 * Starts pthreads with a chosen stack size; the body lives on the heap and passes to the new
 * thread only when pthread_create succeeds. A Thread that is still joinable when it is overwritten
 * or destroyed is detached, never joined.
 */
#include "thread.hpp"

namespace kelvra {

namespace {

void* thread_entry(void* arg) {
  // Takes back the pointer that start() released, so the body is freed on this thread whether it
  // returns or throws.
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  // Nothing may escape a thread entry point; an escaping failure ends this thread's work only.
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

bool Thread::start(Thread& out, std::move_only_function<void()> body, size_t stack_size) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t handle{};
  int err = pthread_create(&handle, &attr, thread_entry, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return false;
  // From here the new thread owns the body; on any earlier failure `owned` frees it on the
  // caller's thread.
  owned.release();
  if (out.joinable_) out.detach();
  out.handle_ = handle;
  out.joinable_ = true;
  return true;
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

}  // namespace kelvra
