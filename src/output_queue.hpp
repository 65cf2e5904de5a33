// The output queue: a bounded first-in, first-out channel of sample chunks between the writers
// (JavaScript thread, thread-pool threads) and the one fill callback on the output worker. The
// capacity counts chunks, not samples, so memory for queued audio is bounded by the count alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace kelvra {

// Interleaved 32-bit float samples; an empty chunk is a drain marker.
using OutputChunk = std::vector<float>;

inline constexpr size_t kOutputQueueCapacity = 32;

struct OutputQueueCore;

// A sending end. Copies are further sending ends of the same queue; any thread may send.
class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<OutputQueueCore> core) : core_(std::move(core)) {}

  // Moves `chunk` into the queue, waiting while it is full. Hands the chunk back when the
  // receiving end is gone, also when it goes during the wait. A full queue is only emptied by a
  // device that keeps asking for periods, so the wait also gives up once `keep_waiting` reads
  // false: a failed or stopped session must not hold its writers forever.
  std::expected<void, OutputChunk> send(OutputChunk chunk, const std::atomic<bool>& keep_waiting) const;

  bool valid() const { return core_ != nullptr; }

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

  // The oldest chunk, without waiting; nothing when the queue is empty.
  std::optional<OutputChunk> try_receive();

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
