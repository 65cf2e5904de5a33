// What the sample conversions and the capture worker's cutting cost next to copying the same bytes.
// Each conversion allocates its result and, for 16-bit, touches every sample; memcpy into a buffer
// that already exists is the floor, memcpy into a fresh allocation the floor for a function that
// must hand back a new buffer. Throughput is in input bytes: the float samples for the encoder and
// the cutting, the PCM bytes for the readers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "capture_worker.hpp"
#include "channel.hpp"
#include "encode.hpp"
#include "pcm.hpp"

namespace {

using namespace kelvra;

// Speech-like levels: a few harmonics and a little noise, well inside -1 ... 1, as a microphone
// gives them; the clamps are then always taken the same way, as they are in real capture.
std::vector<float> signal(size_t n) {
  std::vector<float> v(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double s = 0.0;
    for (int h = 1; h <= 4; ++h) s += std::sin(2.0 * M_PI * 140.0 * h * t) / h;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 0.02;
    v[i] = static_cast<float>(0.3 * s + noise);
  }
  return v;
}

// The PCM a JavaScript Buffer would hold for that signal, `offset` bytes into a larger allocation
// so that odd start addresses can be measured too.
std::vector<std::byte> pcm_bytes(size_t bytes, SampleFormat format, size_t offset) {
  const size_t width = format == SampleFormat::Int16 ? 2 : 4;
  const auto encoded = encode_chunk(signal(bytes / width), format);
  std::vector<std::byte> out(offset + bytes);
  std::memcpy(out.data() + offset, encoded.data(), encoded.size());
  return out;
}

void BM_Memcpy(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  std::vector<std::byte> from(n, std::byte{1}), to(n);
  for (auto _ : st) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// No zero fill: the cheapest way to return a new buffer holding a copy.
void BM_MemcpyFresh(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  std::vector<std::byte> from(n, std::byte{1});
  for (auto _ : st) {
    std::unique_ptr<std::byte[]> to(new std::byte[n]);
    std::memcpy(to.get(), from.data(), n);
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

template <SampleFormat Format>
void BM_EncodeChunk(benchmark::State& st) {
  const auto samples = signal(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    auto bytes = encode_chunk(samples, Format);
    benchmark::DoNotOptimize(bytes.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * samples.size() * sizeof(float)));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * samples.size()));
}

// One Int16 kernel alone, into a buffer that already exists: the encoder's own cost against
// BM_Memcpy of the same float bytes, without the result's allocation and zero fill. The argument is
// the kernel's position in detail::int16_kernels() (0 scalar, 1 sse2, 2 avx2, 3 avx512 where the
// processor has them); a kernel this processor lacks is skipped.
void BM_EncodeInt16Kernel(benchmark::State& st) {
  const auto kernels = detail::int16_kernels();
  const auto which = static_cast<size_t>(st.range(0));
  if (which >= kernels.size()) {
    st.SkipWithError("not available on this processor");
    return;
  }
  st.SetLabel(kernels[which].name);
  const auto samples = signal(static_cast<size_t>(st.range(1)));
  std::vector<uint8_t> out(samples.size() * 2);
  for (auto _ : st) {
    kernels[which].encode(samples.data(), samples.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * samples.size() * sizeof(float)));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * samples.size()));
}

template <SampleFormat Format>
void BM_ReadPcm(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  const auto offset = static_cast<size_t>(st.range(1));
  const auto buffer = pcm_bytes(n, Format, offset);
  const std::span<const std::byte> bytes(buffer.data() + offset, n);
  for (auto _ : st) {
    auto samples = Format == SampleFormat::Int16 ? int16_bytes_to_samples(bytes) : float32_bytes_to_samples(bytes);
    benchmark::DoNotOptimize(samples.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n / (Format == SampleFormat::Int16 ? 2 : 4)));
}

// One iteration is one period appended; the chunks it completes are cut and dropped.
void BM_Rechunk(benchmark::State& st) {
  const auto period_samples = static_cast<size_t>(st.range(0));
  const auto chunk_samples = static_cast<size_t>(st.range(1));
  const auto period = signal(period_samples);
  ChunkAccumulator accumulator(chunk_samples);
  int64_t chunks = 0;
  for (auto _ : st) {
    accumulator.push(period, [&](std::span<const float> chunk) {
      benchmark::DoNotOptimize(chunk.data());
      ++chunks;
    });
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * period_samples * sizeof(float)));
  st.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}

// Counts what the worker posts and frees it, as a JavaScript callback that keeps nothing would.
class CountingSink final : public CaptureSink {
 public:
  explicit CountingSink(std::atomic<size_t>& bytes) : bytes_(bytes) {}
  void post(ChunkBytes bytes) override { bytes_.fetch_add(bytes.size(), std::memory_order_relaxed); }

 private:
  std::atomic<size_t>& bytes_;
};

// The system's own capture path without a device and without JavaScript: the data callback copies
// each period onto the channel, the worker cuts, encodes and posts it. One iteration is a whole
// session of `kPeriods` periods on two threads, so the figure is process CPU time, and the rate
// counters are per CPU second.
void BM_CapturePath(benchmark::State& st) {
  const auto frames = static_cast<uint32_t>(st.range(0));
  const auto channels = static_cast<uint16_t>(st.range(1));
  const auto format = static_cast<SampleFormat>(st.range(2));
  const uint32_t rate = channels == 1 ? 16000 : 48000;
  constexpr int kPeriods = 200;
  const auto period = signal(static_cast<size_t>(frames) * channels);
  std::atomic<size_t> posted{0};
  size_t expected = 0;
  for (auto _ : st) {
    auto [sender, receiver] = make_channel<AudioChunk>();
    CaptureWorker worker;
    worker.running = new_shared_flag(true);
    worker.receiver = std::move(receiver);
    worker.probability = new_probability_cell();
    worker.callback = std::make_shared<CountingSink>(posted);
    worker.samples_per_chunk = period.size();
    worker.format = format;
    std::thread thread([w = std::move(worker)]() mutable { run_capture_worker(std::move(w)); });
    {
      CaptureCallbackState callback{std::move(sender), new_shared_flag(true), rate, channels, nullptr};
      const alsa::InputCallbackInfo info{};
      for (int i = 0; i < kPeriods; ++i) forward_capture_period(callback, period, info);
    }  // the last sender goes: the worker drains the channel and ends
    thread.join();
    expected += kPeriods * period.size() * (format == SampleFormat::Int16 ? 2 : 4);
  }
  if (posted.load() != expected) st.SkipWithError("the worker posted fewer bytes than it was given");
  const double periods = static_cast<double>(st.iterations() * kPeriods);
  st.SetBytesProcessed(static_cast<int64_t>(periods * static_cast<double>(period.size() * sizeof(float))));
  st.counters["audio_s_per_s"] = benchmark::Counter(periods * frames / rate, benchmark::Counter::kIsRate);
  st.counters["per_period"] = benchmark::Counter(periods, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Chunk sizes: 1600 mono (the default, 100 ms at 16000 Hz) and 4800 x 2 (100 ms of stereo at
// 48000 Hz). Byte counts are those of the same chunks as float32 and as int16.
BENCHMARK(BM_Memcpy)->Arg(3200)->Arg(6400)->Arg(19200)->Arg(38400);
BENCHMARK(BM_MemcpyFresh)->Arg(3200)->Arg(6400)->Arg(19200)->Arg(38400);
BENCHMARK(BM_EncodeChunk<SampleFormat::Int16>)->Arg(1600)->Arg(9600);
BENCHMARK(BM_EncodeChunk<SampleFormat::Float32>)->Arg(1600)->Arg(9600);
BENCHMARK(BM_EncodeInt16Kernel)->ArgsProduct({{0, 1, 2, 3}, {1600, 9600}});
BENCHMARK(BM_ReadPcm<SampleFormat::Int16>)->Args({3200, 0})->Args({3200, 1})->Args({19200, 0})->Args({19200, 1});
BENCHMARK(BM_ReadPcm<SampleFormat::Float32>)->Args({6400, 0})->Args({6400, 1})->Args({38400, 0})->Args({38400, 1});
// Period equal to the chunk (the device granted the request), a smaller or larger period, and the
// 2400-frame stereo period of a device that fixes its own.
BENCHMARK(BM_Rechunk)
    ->Args({1600, 1600})
    ->Args({1024, 1600})
    ->Args({256, 1600})
    ->Args({8192, 1600})
    ->Args({9600, 9600})
    ->Args({4800, 9600});
BENCHMARK(BM_CapturePath)
    ->Args({1600, 1, static_cast<int64_t>(SampleFormat::Int16)})
    ->Args({1600, 1, static_cast<int64_t>(SampleFormat::Float32)})
    ->Args({4800, 2, static_cast<int64_t>(SampleFormat::Int16)})
    ->Args({4800, 2, static_cast<int64_t>(SampleFormat::Float32)})
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
