// The output queue: a bounded first-in, first-out channel of sample chunks between the writers
// (JavaScript thread, thread-pool threads) and the one fill callback on the output worker. The
// capacity counts chunks, not samples, so memory for queued audio is bounded by the count alone.
//
// Waiting on the queue (a send on a full queue, a turn, a drain) sleeps on one condition that is
// signalled whenever something a waiter looks at changes: a chunk taken, a turn finished, the
// receiving end gone, and wake(), which whoever clears a waiter's flag or counts drain markers
// calls afterwards. Waits on pool threads are never polled. A wait given a WaitCheck (those of the
// JavaScript thread) also wakes every check interval to ask it: what it asks about, its
// environment leaving, happens on another thread that knows nothing of the queue, and only the
// waiting thread itself may ask.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pcm.hpp"

namespace kelvra {

// Interleaved 32-bit float samples; an empty chunk is a drain marker.
using OutputChunk = PcmSamples;

inline constexpr size_t kOutputQueueCapacity = 32;

struct OutputQueueCore;

// What a wait asks, besides its flag, to know that it must end: give_up() runs on the waiting
// thread, without the queue's lock, once every `interval` while the wait sleeps. Once it answers
// true the wait ends as if its flag had been cleared.
struct WaitCheck {
  std::function<bool()> give_up;
  std::chrono::milliseconds interval{100};
};

// A place in the order in which chunks and drain markers reach the queue, taken when a write or a
// drain is made and served by send_in_turn() or drain_in_turn(). One that is released unserved
// (its write or drain never ran) gives its place up, so it never holds later turns back.
class OutputTurn {
 public:
  OutputTurn() = default;
  OutputTurn(OutputTurn&& other) noexcept : core_(std::move(other.core_)), number_(other.number_) {}
  OutputTurn& operator=(OutputTurn&& other) noexcept;
  OutputTurn(const OutputTurn&) = delete;
  OutputTurn& operator=(const OutputTurn&) = delete;
  ~OutputTurn() { finish(); }

 private:
  friend class OutputSender;
  OutputTurn(std::shared_ptr<OutputQueueCore> core, uint64_t number) : core_(std::move(core)), number_(number) {}
  void finish() noexcept;

  std::shared_ptr<OutputQueueCore> core_;
  uint64_t number_ = 0;
};

// A sending end. Copies are further sending ends of the same queue; any thread may send.
class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<OutputQueueCore> core) : core_(std::move(core)) {}

  // The next place in the order of this queue's turns. The JavaScript thread takes them as writes
  // and drains are made, so chunks and markers reach the queue in the order of the calls whichever
  // thread sends them.
  OutputTurn take_turn() const;

  // Moves `chunk` into the queue once every turn taken before `turn` has been served or given up,
  // waiting while the queue is full. Hands the chunk back when the receiving end is gone, also when
  // it goes during either wait. A full queue is only emptied by a device that keeps asking for
  // periods, so both waits also give up, handing the chunk back, once `keep_waiting` reads false (or
  // `check` says so): a failed or stopped session must not hold its writers forever. Whoever clears
  // `keep_waiting` calls wake() afterwards. The turn is served either way. Without a turn of this
  // queue it hands the chunk back at once and sends nothing (a turn of another queue is given up).
  std::expected<void, OutputChunk> send_in_turn(OutputTurn turn, OutputChunk chunk,
                                                const std::atomic<bool>& keep_waiting,
                                                const WaitCheck* check = nullptr) const;

  // A drain: once every turn taken before `turn` has been served or given up, sends a drain marker
  // (waiting for room as send_in_turn() does), takes a ticket (adds 1 to `requested`, keeping the
  // value from before) and waits until `counted` is at least ticket + 1 (plain unsigned
  // comparison). Ticket and marker are taken under one hold of the queue's lock, so tickets follow
  // the order of the markers, and the wait starts under that hold, so the fill callback cannot
  // count the marker before the wait sleeps. Gives up as send_in_turn() does while it waits for its
  // turn or for room, and then takes no ticket; returns once `keep_waiting` reads false, `check`
  // says so or the receiving end is gone (a marker still queued then is never counted). The turn is
  // served either way. Without a turn of this queue it returns at once and sends nothing (a turn of
  // another queue is given up).
  void drain_in_turn(OutputTurn turn, std::atomic<uint64_t>& requested, const std::atomic<uint64_t>& counted,
                     const std::atomic<bool>& keep_waiting, const WaitCheck* check = nullptr) const;

  // Signals every waiter of this queue to look at its flags and counts again.
  void wake() const;

 private:
  std::shared_ptr<OutputQueueCore> core_;
};

// The one receiving end. Move-only; releasing it makes every later send fail and wakes every
// sender that is waiting.
class OutputReceiver {
 public:
  OutputReceiver() = default;
  explicit OutputReceiver(std::shared_ptr<OutputQueueCore> core) : core_(std::move(core)) {}
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  ~OutputReceiver();

  // The oldest chunk, without waiting; nothing when the queue is empty. Taking a chunk wakes the
  // waiters; taking a drain marker does not: its drain could only look at a count not yet made.
  std::optional<OutputChunk> try_receive();

  // As OutputSender::wake(), for the device side: after counting drain markers or clearing a flag.
  // Holds the queue's lock only for the handshake that keeps the signal from being missed. Taking a
  // marker signals nobody (see try_receive), so whoever takes markers calls this once it has
  // counted them.
  void wake() const;

 private:
  void close();
  std::shared_ptr<OutputQueueCore> core_;
};

struct OutputQueueEnds {
  OutputSender sender;
  OutputReceiver receiver;
};

OutputQueueEnds make_output_queue(size_t capacity = kOutputQueueCapacity);

}  // namespace kelvra
