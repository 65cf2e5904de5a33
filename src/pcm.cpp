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

std::vector<float> int16_bytes_to_samples(std::span<const std::byte> bytes) {
  std::vector<float> samples(bytes.size() / 2);
  const std::byte* in = bytes.data();
  for (float& sample : samples) {
    auto value = static_cast<int16_t>(static_cast<uint16_t>(in[0]) | (static_cast<uint16_t>(in[1]) << 8));
    // Every int16 times 2^-15 is exact in single precision.
    sample = static_cast<float>(value) * (1.0f / 32768.0f);
    in += 2;
  }
  return samples;
}

}  // namespace kelvra
