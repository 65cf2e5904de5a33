// Readers of written PCM: the bytes of a JavaScript Buffer, at any alignment, into a new buffer of
// 32-bit float samples allocated once at its exact size. Trailing bytes that make no whole sample
// are ignored.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "uninitialized.hpp"

namespace kelvra {

// Written audio as 32-bit float samples; sized without a zero fill, since the readers write every
// sample.
using PcmSamples = std::vector<float, UninitializedAllocator<float>>;

// Little-endian IEEE 754 singles, taken bit for bit (NaN payloads and infinities pass unchanged).
PcmSamples float32_bytes_to_samples(std::span<const std::byte> bytes);

// Little-endian signed 16-bit integers scaled by 1/32768, so -32768 gives exactly -1.0.
PcmSamples int16_bytes_to_samples(std::span<const std::byte> bytes);

}  // namespace kelvra
