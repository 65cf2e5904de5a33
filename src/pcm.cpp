#include "pcm.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "pages.hpp"

namespace kelvra {

namespace {

// A large result (a whole file written at once) would be faulted in page by page as the
// conversion first touches it; it is mapped in at once instead.
constexpr size_t kPopulateFrom = 256 * 1024;

void populate(void* data, size_t bytes) {
  if (bytes >= kPopulateFrom) populate_pages(data, bytes);
}

}  // namespace

// The float reader is a plain copy only because the host's floats are little-endian already.
static_assert(std::endian::native == std::endian::little);

PcmSamples float32_bytes_to_samples(std::span<const std::byte> bytes) {
  PcmSamples samples(bytes.size() / sizeof(float));
  populate(samples.data(), samples.size() * sizeof(float));
  // memcpy rather than a cast: the Buffer may start at any address.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

namespace {

// Every int16 times 2^-15 is exact in single precision, so any vector width gives the same floats.
// Each sample is fetched with memcpy (the Buffer may start at any address); g++ turns the loop into
// unaligned vector loads, widenings and conversions.
inline void int16_to_float(const std::byte* in, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    int16_t value;
    std::memcpy(&value, in + 2 * i, sizeof value);
    out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
}

__attribute__((target("avx2"))) void int16_to_float_avx2(const std::byte* in, size_t n, float* out) {
  int16_to_float(in, n, out);
}

void int16_to_float_baseline(const std::byte* in, size_t n, float* out) { int16_to_float(in, n, out); }

}  // namespace

PcmSamples int16_bytes_to_samples(std::span<const std::byte> bytes) {
  static const auto convert = __builtin_cpu_supports("avx2") ? int16_to_float_avx2 : int16_to_float_baseline;
  PcmSamples samples(bytes.size() / 2);
  populate(samples.data(), samples.size() * sizeof(float));
  if (!samples.empty()) convert(bytes.data(), samples.size(), samples.data());
  return samples;
}

}  // namespace kelvra
