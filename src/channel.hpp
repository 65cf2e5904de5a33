// What the three capture threads share: the message carrying one device period, the unbounded
// channel that takes it from the stream layer's input worker to the capture worker, and the
// reference-counted atomic cells through which the threads signal each other.
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelvra {

// One device period, interleaved, exactly as ALSA delivered it.
struct AudioChunk {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Flags and the probability cell are touched only with relaxed loads and stores: nothing else is
// published through them (samples travel through the channel, thread ends are ordered by joins).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// A 32-bit float kept as its bits, so a plain 32-bit atomic store publishes it.
using ProbabilityCell = std::shared_ptr<std::atomic<uint32_t>>;

inline SharedFlag new_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }
inline ProbabilityCell new_probability_cell() {
  return std::make_shared<std::atomic<uint32_t>>(std::bit_cast<uint32_t>(0.0f));
}
inline float load_probability(const ProbabilityCell& cell) {
  return std::bit_cast<float>(cell->load(std::memory_order_relaxed));
}
inline void store_probability(const ProbabilityCell& cell, float value) {
  cell->store(std::bit_cast<uint32_t>(value), std::memory_order_relaxed);
}

namespace detail {

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending end of an unbounded channel. Sends never wait; they fail, handing the message back,
// only once no receiving end is left.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  std::expected<void, T> send(T message) {
    if (!core_) return std::unexpected(std::move(message));
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return std::unexpected(std::move(message));
      core_->queue.push_back(std::move(message));
    }
    core_->ready.notify_one();
    return {};
  }

  // Releases this end; the last sender to go wakes every blocked receiver.
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A receiving end. Copies are further receiving ends of the same channel.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : core_(other.core_) { attach(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits without a time limit. Empty once every sender is gone and nothing is queued; queued
  // messages are handed out first.
  std::optional<T> receive() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return message;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->receivers;
    }
    core_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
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
