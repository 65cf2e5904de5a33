// The capture worker: the system's own thread of one capture session. It cuts the device periods
// arriving on the capture channel into chunks of exactly samples_per_chunk samples, runs the speech
// step on each, encodes it and hands the bytes to its sink. It never calls JavaScript and never
// waits for it: the sink (the binding's thread-safe function) must not block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "channel.hpp"
#include "chunk_store.hpp"
#include "options.hpp"
#include "vad/silero.hpp"

namespace kelvra {

// Where encoded chunks go. post() is called on the capture worker, one chunk at a time, in order;
// it must not block. The bytes are a slot of the worker's store and may be released on any
// thread. Dropping the worker's reference (its only strong one) is the end of the stream of
// chunks: the sink's destructor runs on the worker thread.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void post(ChunkBytes bytes) = 0;
};

// Everything the worker thread owns for one session; released in declaration order as it ends.
struct CaptureWorker {
  SharedFlag running;
  // The session's flag that lets the input stream's data callback send periods. Cleared here only
  // when the worker gives up (out of memory): its input would otherwise pile up in the channel,
  // which the session keeps open, until stop().
  SharedFlag callback_active;
  CaptureReceiver receiver;
  std::optional<vad::SileroVad> detector;
  ProbabilityCell probability;
  std::shared_ptr<CaptureSink> callback;
  uint64_t samples_per_chunk = 0;
  SampleFormat format = SampleFormat::Int16;
};

// Re-chunking: takes a period and calls `on_chunk` once per whole chunk, oldest first, with a span
// that is valid only during the call. Samples of an incomplete chunk wait for the next period.
// Whole chunks come straight out of the period once nothing is pending (the usual case, where the
// device's period is the chunk), so the samples are copied only to complete a chunk that spans two
// periods.
class ChunkAccumulator {
 public:
  explicit ChunkAccumulator(size_t samples_per_chunk) : samples_per_chunk_(samples_per_chunk) {
    pending_.reserve(samples_per_chunk);
  }

  template <typename OnChunk>
  void push(std::span<const float> period, OnChunk&& on_chunk) {
    size_t used = 0;
    if (!pending_.empty()) {
      used = std::min(period.size(), samples_per_chunk_ - pending_.size());
      pending_.insert(pending_.end(), period.begin(), period.begin() + static_cast<std::ptrdiff_t>(used));
      if (pending_.size() < samples_per_chunk_) return;
      on_chunk(std::span<const float>(pending_));
      pending_.clear();
    }
    while (period.size() - used >= samples_per_chunk_) {
      on_chunk(period.subspan(used, samples_per_chunk_));
      used += samples_per_chunk_;
    }
    pending_.insert(pending_.end(), period.begin() + static_cast<std::ptrdiff_t>(used), period.end());
  }

  size_t pending() const { return pending_.size(); }

 private:
  size_t samples_per_chunk_;
  std::vector<float> pending_;
};

// The body of the capture worker thread. Ends when the running flag reads false before a receive
// or when the channel has no sender left; then releases the worker's fields in their order.
// Nothing escapes it: a failure inside (an allocation) silences the session and ends the worker
// the same way.
void run_capture_worker(CaptureWorker worker) noexcept;

// The line of a failed allocation on the capture side, a Backend error's message in the usual
// form; written as it is, since nothing may be allocated to write it.
inline constexpr char kCaptureOutOfMemoryLine[] =
    "kelvra: audio stream error: A backend-specific error has occurred: out of memory\n";

// A session that ran out of memory (on the capture worker, in the input stream's data callback or
// making a stream error's line) delivers nothing more, as after a stream error: its
// callback-active flag is cleared and, by whichever call clears it, kCaptureOutOfMemoryLine is
// written, so that the user hears of it once.
// A session already silenced (stop(), a stream error) writes nothing more. Without a flag the
// line is written.
void silence_capture_out_of_memory(const SharedFlag& callback_active) noexcept;

}  // namespace kelvra
