// What the three capture threads share: the message carrying one device period, the unbounded
// channel that takes it from the stream layer's input worker to the capture worker, and the
// cells (cells.hpp) through which the threads signal each other.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cells.hpp"

namespace kelvra {

// Spare period buffers, handed back by the thread that is done with a period (the capture worker)
// to the thread that fills the next one (the input worker), so that a running session copies each
// period into memory it already has instead of allocating and freeing a buffer per period across
// two threads. It keeps only a few: while periods pile up in the channel (a slow speech model),
// the surplus is freed as usual.
class PeriodPool {
 public:
  // A spare buffer with its old contents (the caller overwrites them), or an empty one.
  std::vector<float> take() noexcept {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return {};
    return std::move(spares_[--count_]);
  }
  void give_back(std::vector<float>&& buffer) noexcept {
    if (buffer.capacity() == 0) return;
    std::vector<float> surplus;
    {
      std::lock_guard lock(mutex_);
      if (count_ < spares_.size()) {
        spares_[count_++] = std::move(buffer);
        return;
      }
      surplus = std::move(buffer);
    }
    // freed here, outside the lock
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<float>, 4> spares_;
  size_t count_ = 0;
};

// One device period, interleaved, exactly as ALSA delivered it. A chunk made with a pool gives its
// buffer back to it when it is released.
struct AudioChunk {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::shared_ptr<PeriodPool> pool;

  AudioChunk() = default;
  AudioChunk(std::vector<float> samples_, uint32_t sample_rate_, uint16_t channels_,
             std::shared_ptr<PeriodPool> pool_ = nullptr) noexcept
      : samples(std::move(samples_)), sample_rate(sample_rate_), channels(channels_), pool(std::move(pool_)) {}
  AudioChunk(AudioChunk&&) noexcept = default;
  AudioChunk& operator=(AudioChunk&& other) noexcept {
    if (this != &other) {
      recycle();
      samples = std::move(other.samples);
      sample_rate = other.sample_rate;
      channels = other.channels;
      pool = std::move(other.pool);
    }
    return *this;
  }
  AudioChunk(const AudioChunk&) = delete;
  AudioChunk& operator=(const AudioChunk&) = delete;
  ~AudioChunk() { recycle(); }

 private:
  void recycle() noexcept {
    if (pool) pool->give_back(std::move(samples));
    pool.reset();
  }
};

namespace detail {

// The receiver sleeps on a futex of its own rather than a condition variable. A woken
// condition-variable waiter takes the mutex back as if it were contended, so every hand-off cost the
// receiver a second system call (the mutex's wake on unlock); and the sender would have to notify
// on every send to be safe. Here the sender wakes only a receiver that said, under the mutex, that
// it is going to sleep, and the receiver takes the mutex back as any other locker does.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  // Returns at once when the word no longer holds `expected` (a wake came first); spurious returns
  // (a signal) are fine, the caller looks again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
inline void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
  // Receivers between deciding to sleep and waking again; guarded by the mutex.
  size_t sleepers = 0;
  // Changed, under the mutex, before every wake: a receiver that read it before unlocking cannot
  // miss a wake that comes between its unlock and its sleep.
  std::atomic<uint32_t> wake_word{0};

  // With the mutex held: whether anyone sleeps, and if so the word is moved on for the wake that
  // the caller makes after unlocking.
  bool prepare_wake() {
    if (sleepers == 0) return false;
    wake_word.store(wake_word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }
};

// What both kinds of end share: a reference to the core, counted in the core's `Count` member so
// that each side knows when the other one is gone. Copies are further ends of the same kind.
template <typename T, size_t ChannelCore<T>::*Count>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  ChannelEnd(const ChannelEnd& other) : core_(other.core_) { attach(); }
  ChannelEnd(ChannelEnd&& other) noexcept = default;
  ~ChannelEnd() { detach(); }

 protected:
  explicit ChannelEnd(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  void swap(ChannelEnd& other) noexcept { std::swap(core_, other.core_); }

  // Lets go of the core; hands it back when this was the last end of its kind, so that the caller
  // can wake the other side.
  std::shared_ptr<ChannelCore<T>> detach() {
    if (!core_) return nullptr;
    std::shared_ptr<ChannelCore<T>> core = std::move(core_);
    bool last = false;
    {
      std::lock_guard lock(core->mutex);
      last = --((*core).*Count) == 0;
    }
    return last ? core : nullptr;
  }

  std::shared_ptr<ChannelCore<T>> core_;

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++((*core_).*Count);
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending end of an unbounded channel. Sends never wait; they fail, handing the message back,
// only once no receiving end is left.
template <typename T>
class Sender : public detail::ChannelEnd<T, &detail::ChannelCore<T>::senders> {
  using End = detail::ChannelEnd<T, &detail::ChannelCore<T>::senders>;

 public:
  Sender() = default;
  Sender(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  // The end given up goes through ~Sender, so a last sender replaced by assignment still wakes.
  Sender& operator=(Sender other) noexcept {
    this->swap(other);
    return *this;
  }
  ~Sender() { reset(); }

  std::expected<void, T> send(T message) {
    auto& core = this->core_;
    if (!core) return std::unexpected(std::move(message));
    bool wake = false;
    {
      std::lock_guard lock(core->mutex);
      if (core->receivers == 0) return std::unexpected(std::move(message));
      core->queue.push_back(std::move(message));
      wake = core->prepare_wake();
    }
    if (wake) detail::futex_wake(core->wake_word, 1);
    return {};
  }

  // Releases this end; the last sender to go wakes every blocked receiver.
  void reset() {
    if (auto core = this->detach()) {
      bool wake = false;
      {
        std::lock_guard lock(core->mutex);
        wake = core->prepare_wake();
      }
      if (wake) detail::futex_wake(core->wake_word, INT_MAX);
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : End(std::move(core)) {}
};

// A receiving end. Copies are further receiving ends of the same channel.
template <typename T>
class Receiver : public detail::ChannelEnd<T, &detail::ChannelCore<T>::receivers> {
  using End = detail::ChannelEnd<T, &detail::ChannelCore<T>::receivers>;

 public:
  Receiver() = default;
  Receiver(const Receiver&) = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    this->swap(other);
    return *this;
  }

  // Waits without a time limit. Empty once every sender is gone and nothing is queued; queued
  // messages are handed out first.
  std::optional<T> receive() {
    auto& core = this->core_;
    if (!core) return std::nullopt;
    std::unique_lock lock(core->mutex);
    while (core->queue.empty()) {
      if (core->senders == 0) return std::nullopt;
      const uint32_t word = core->wake_word.load(std::memory_order_relaxed);
      ++core->sleepers;
      lock.unlock();
      detail::futex_wait(core->wake_word, word);
      lock.lock();
      --core->sleepers;
    }
    T message = std::move(core->queue.front());
    core->queue.pop_front();
    return message;
  }

  void reset() { this->detach(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : End(std::move(core)) {}
};

// A new unbounded first-in first-out channel with one sending and one receiving end.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

using CaptureSender = Sender<AudioChunk>;
using CaptureReceiver = Receiver<AudioChunk>;

}  // namespace kelvra
