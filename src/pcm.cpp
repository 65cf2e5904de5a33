#include "pcm.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvra {

// The float reader is a plain copy only because the host's floats are little-endian already.
static_assert(std::endian::native == std::endian::little);

std::vector<float> float32_bytes_to_samples(std::span<const std::byte> bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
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

std::vector<float> int16_bytes_to_samples(std::span<const std::byte> bytes) {
  static const auto convert = __builtin_cpu_supports("avx2") ? int16_to_float_avx2 : int16_to_float_baseline;
  std::vector<float> samples(bytes.size() / 2);
  if (!samples.empty()) convert(bytes.data(), samples.size(), samples.data());
  return samples;
}

}  // namespace kelvra
