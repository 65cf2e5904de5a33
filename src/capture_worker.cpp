#include "capture_worker.hpp"

#include <cstdio>
#include <utility>

#include "encode.hpp"

namespace kelvra {

namespace {

void process_chunk(CaptureWorker& worker, ChunkStore& store, std::span<const float> chunk) {
  if (worker.detector) {
    // A failed window step (a forked child, a failed run) leaves the cell as it was; the chunk is
    // still delivered.
    auto probability = worker.detector->process_samples(chunk);
    if (probability) store_probability(worker.probability, *probability);
  }
  // The cell is written before the chunk is posted, so a callback reading vadProbability sees at
  // least its own chunk's value.
  ChunkBytes bytes = store.take();
  encode_chunk_into(chunk, worker.format, bytes.data());
  if (worker.callback) worker.callback->post(std::move(bytes));
}

void release_in_order(CaptureWorker& worker) {
  worker.running.reset();
  worker.callback_active.reset();
  worker.receiver.reset();
  worker.detector.reset();
  worker.probability.reset();
  // Last: dropping the sink releases the thread-safe function, after which Node-API delivers what
  // is still queued.
  worker.callback.reset();
}

}  // namespace

void run_capture_worker(CaptureWorker worker) noexcept {
  try {
    ChunkAccumulator accumulator(static_cast<size_t>(worker.samples_per_chunk));
    ChunkStore store(static_cast<size_t>(worker.samples_per_chunk) * encoded_sample_bytes(worker.format));
    while (worker.running && worker.running->load(std::memory_order_relaxed)) {
      std::optional<AudioChunk> period = worker.receiver.receive();
      if (!period) break;  // the input stream was released
      accumulator.push(period->samples, [&](std::span<const float> chunk) { process_chunk(worker, store, chunk); });
    }
  } catch (...) {
    // Out of memory while cutting, encoding or posting: the session delivers nothing more. The
    // input worker is told to drop its periods from now on, and the fields are still released in
    // their order below.
    silence_capture_out_of_memory(worker.callback_active);
  }
  release_in_order(worker);
}

void silence_capture_out_of_memory(const SharedFlag& callback_active) noexcept {
  if (callback_active && !callback_active->exchange(false, std::memory_order_relaxed)) return;
  std::fwrite(kCaptureOutOfMemoryLine, 1, sizeof kCaptureOutOfMemoryLine - 1, stderr);
  std::fflush(stderr);
}

}  // namespace kelvra
