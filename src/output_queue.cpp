#include "output_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace kelvra {

struct OutputQueueCore {
  explicit OutputQueueCore(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::mutex mutex;
  // Every waiter of the queue sleeps here; see the header for who signals it.
  std::condition_variable changed;
  std::deque<OutputChunk> chunks;
  bool receiver_alive = true;
  // Turns: `turns_done[i]` tells whether turn `first_turn + i` has been served or given up. The
  // front is the turn whose chunk goes next; finished turns at the front are dropped.
  uint64_t first_turn = 0;
  std::deque<bool> turns_done;

  void notify_after_handshake() {
    // Taking the lock once orders this signal after whatever the caller changed, so a waiter that
    // has just found nothing to do is already asleep and hears it.
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  // With the lock held: sleeps until `ready()` holds. With a check, also wakes every interval to
  // ask it (without the lock, so that it may wake the queue itself) and returns once it says to
  // give up; the caller then looks at the queue as after a cleared flag.
  template <typename Ready>
  void wait_locked(std::unique_lock<std::mutex>& lock, const WaitCheck* check, Ready ready) {
    if (check == nullptr) {
      changed.wait(lock, ready);
      return;
    }
    while (!changed.wait_for(lock, check->interval, ready)) {
      lock.unlock();
      const bool give_up = check->give_up();
      lock.lock();
      if (give_up) return;
    }
  }

  // With the lock held.
  std::expected<void, OutputChunk> send_locked(std::unique_lock<std::mutex>& lock, OutputChunk chunk,
                                               const std::atomic<bool>& keep_waiting, const WaitCheck* check) {
    wait_locked(lock, check, [&] {
      return !receiver_alive || chunks.size() < capacity || !keep_waiting.load(std::memory_order_relaxed);
    });
    if (!receiver_alive || chunks.size() >= capacity) return std::unexpected(std::move(chunk));
    chunks.push_back(std::move(chunk));
    return {};
  }

  // With the lock held: true once turn `number` is at the front, false when the wait gave up
  // first (the receiving end gone, the flag clear, the check).
  bool wait_for_turn_locked(std::unique_lock<std::mutex>& lock, uint64_t number, const std::atomic<bool>& keep_waiting,
                            const WaitCheck* check) {
    wait_locked(lock, check, [&] {
      return first_turn == number || !receiver_alive || !keep_waiting.load(std::memory_order_relaxed);
    });
    return first_turn == number;
  }

  // With the lock held: until `counted` is at least `target` (plain unsigned comparison, as the
  // counters wrap), the flag clear, the receiving end gone or the check giving up.
  void wait_for_count_locked(std::unique_lock<std::mutex>& lock, const std::atomic<uint64_t>& counted,
                             uint64_t target, const std::atomic<bool>& keep_waiting, const WaitCheck* check) {
    wait_locked(lock, check, [&] {
      return counted.load(std::memory_order_relaxed) >= target || !keep_waiting.load(std::memory_order_relaxed) ||
             !receiver_alive;
    });
  }

  // With the lock held.
  void finish_turn_locked(uint64_t number) {
    turns_done[number - first_turn] = true;
    while (!turns_done.empty() && turns_done.front()) {
      turns_done.pop_front();
      ++first_turn;
    }
  }
};

OutputTurn& OutputTurn::operator=(OutputTurn&& other) noexcept {
  if (this != &other) {
    finish();
    core_ = std::move(other.core_);
    number_ = other.number_;
  }
  return *this;
}

void OutputTurn::finish() noexcept {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->finish_turn_locked(number_);
  }
  core_->changed.notify_all();
  core_.reset();
}

OutputTurn OutputSender::take_turn() const {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  const uint64_t number = core_->first_turn + core_->turns_done.size();
  core_->turns_done.push_back(false);
  return OutputTurn(core_, number);
}

std::expected<void, OutputChunk> OutputSender::send_in_turn(OutputTurn turn, OutputChunk chunk,
                                                            const std::atomic<bool>& keep_waiting,
                                                            const WaitCheck* check) const {
  // Without a turn of this queue there is no place in its order to send from; a turn of another
  // queue gives its place there up as it goes.
  if (!core_ || turn.core_ != core_) return std::unexpected(std::move(chunk));
  std::expected<void, OutputChunk> result;
  {
    std::unique_lock lock(core_->mutex);
    if (core_->wait_for_turn_locked(lock, turn.number_, keep_waiting, check)) {
      result = core_->send_locked(lock, std::move(chunk), keep_waiting, check);
    } else {
      result = std::unexpected(std::move(chunk));
    }
    core_->finish_turn_locked(turn.number_);
    turn.core_.reset();
  }
  core_->changed.notify_all();
  return result;
}

void OutputSender::drain_in_turn(OutputTurn turn, std::atomic<uint64_t>& requested, const std::atomic<uint64_t>& counted,
                                 const std::atomic<bool>& keep_waiting, const WaitCheck* check) const {
  // Without a turn of this queue there is no place in its order to drain from.
  if (!core_ || turn.core_ != core_) return;
  std::unique_lock lock(core_->mutex);
  bool sent = false;
  uint64_t ticket = 0;
  if (core_->wait_for_turn_locked(lock, turn.number_, keep_waiting, check) &&
      core_->send_locked(lock, OutputChunk{}, keep_waiting, check).has_value()) {
    // send_locked may have let the lock go while it waited for room, but not since the marker went
    // in: this ticket is that marker's.
    ticket = requested.fetch_add(1, std::memory_order_relaxed);
    sent = true;
  }
  core_->finish_turn_locked(turn.number_);
  turn.core_.reset();
  core_->changed.notify_all();
  if (sent) core_->wait_for_count_locked(lock, counted, ticket + 1, keep_waiting, check);
}

void OutputSender::wake() const {
  if (core_) core_->notify_after_handshake();
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { close(); }

void OutputReceiver::close() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    // Nothing can take these any more; free them now rather than with the last sender. Cleared in
    // place: a deque to swap them into would allocate, and this runs in a destructor.
    core_->chunks.clear();
  }
  core_->changed.notify_all();
  core_.reset();
}

std::optional<OutputChunk> OutputReceiver::try_receive() {
  if (!core_) return std::nullopt;
  std::optional<OutputChunk> chunk;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->chunks.empty()) return std::nullopt;
    chunk.emplace(std::move(core_->chunks.front()));
    core_->chunks.pop_front();
  }
  // A marker's place is announced by the wake that follows its count, together with the count.
  if (chunk->empty()) return chunk;
  // All, not one: turn and drain waiters sleep on the same condition as the senders that wait for
  // room, and a signal taken by one of them would leave such a sender asleep.
  core_->changed.notify_all();
  return chunk;
}

void OutputReceiver::wake() const {
  if (core_) core_->notify_after_handshake();
}

OutputQueueEnds make_output_queue(size_t capacity) {
  auto core = std::make_shared<OutputQueueCore>(capacity);
  return {OutputSender(core), OutputReceiver(core)};
}

}  // namespace kelvra
