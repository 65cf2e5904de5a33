#include "encode.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace kelvra {

int16_t encode_int16_sample(float sample) {
  if (std::isnan(sample)) return 0;
  float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  // Scaling by 2^15 is exact in float; only +1.0 lands outside the 16-bit range.
  auto value = static_cast<int32_t>(clamped * 32768.0f);
  if (value > 32767) value = 32767;
  if (value < -32768) value = -32768;
  return static_cast<int16_t>(value);
}

std::vector<uint8_t> encode_chunk(std::span<const float> samples, SampleFormat format) {
  static_assert(std::endian::native == std::endian::little, "PCM bytes are written in native order");
  if (format == SampleFormat::Float32) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(float));
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
  }
  std::vector<uint8_t> bytes(samples.size() * sizeof(int16_t));
  uint8_t* out = bytes.data();
  for (float sample : samples) {
    auto bits = static_cast<uint16_t>(encode_int16_sample(sample));
    out[0] = static_cast<uint8_t>(bits & 0xff);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out += 2;
  }
  return bytes;
}

}  // namespace kelvra
