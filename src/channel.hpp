// What the three capture threads share: the message carrying one device period, the unbounded
// channel that takes it from the stream layer's input worker to the capture worker, and the
// cells (cells.hpp) through which the threads signal each other.
#pragma once

#include <atomic>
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

#include "cells.hpp"

namespace kelvra {

// One device period, interleaved, exactly as ALSA delivered it.
struct AudioChunk {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

namespace detail {

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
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
    {
      std::lock_guard lock(core->mutex);
      if (core->receivers == 0) return std::unexpected(std::move(message));
      core->queue.push_back(std::move(message));
    }
    core->ready.notify_one();
    return {};
  }

  // Releases this end; the last sender to go wakes every blocked receiver.
  void reset() {
    if (auto core = this->detach()) core->ready.notify_all();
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
    core->ready.wait(lock, [&] { return !core->queue.empty() || core->senders == 0; });
    if (core->queue.empty()) return std::nullopt;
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
