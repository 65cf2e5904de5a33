// What a chunk's memory costs the capture worker: a slot taken from the session's store and
// written whole, as the encoder does, then given back. The patterns are those of the Buffers'
// finalizers: one by one as fast as chunks are made, with a fixed number in flight (`ring`), or a
// batch at a time after many chunks piled up between two collections (`batch`). One iteration is
// one chunk; the figure is the owner's thread CPU time (the givers here run on the same thread).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "chunk_store.hpp"

namespace {

using kelvra::ChunkBytes;
using kelvra::ChunkStore;

ChunkBytes written(ChunkStore& store) {
  ChunkBytes bytes = store.take();
  std::memset(bytes.data(), 0x5a, bytes.size());
  benchmark::DoNotOptimize(bytes.data());
  return bytes;
}

void BM_Ring(benchmark::State& st) {
  const auto chunk_bytes = static_cast<size_t>(st.range(0));
  const auto in_flight = static_cast<size_t>(st.range(1));
  ChunkStore store(chunk_bytes);
  std::vector<ChunkBytes> ring(in_flight);
  size_t i = 0;
  for (auto _ : st) ring[i++ % in_flight] = written(store);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * chunk_bytes));
}

void BM_Batch(benchmark::State& st) {
  const auto chunk_bytes = static_cast<size_t>(st.range(0));
  const auto batch = static_cast<size_t>(st.range(1));
  ChunkStore store(chunk_bytes);
  std::vector<ChunkBytes> held;
  held.reserve(batch);
  for (auto _ : st) {
    held.push_back(written(store));
    if (held.size() == batch) held.clear();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * chunk_bytes));
}

// 3200 bytes: 100 ms of 16000 Hz mono int16; 19200: 100 ms of 48000 Hz stereo int16; 256 KiB: a
// chunk that is a block of its own. Batches: a handful, and what piles up in a few minutes.
BENCHMARK(BM_Ring)->ArgsProduct({{3200, 19200, 256 * 1024}, {1, 64}})->MeasureProcessCPUTime();
BENCHMARK(BM_Batch)
    ->Args({3200, 20})
    ->Args({3200, 2000})
    ->Args({19200, 2000})
    ->Args({256 * 1024, 100})
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
