// The bytes a captured chunk reaches JavaScript as: little-endian PCM, no header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "options.hpp"

namespace kelvra {

// One sample as a signed 16-bit value: clamped to -1 ... 1, scaled by 32768 and truncated toward
// zero, then clamped to the 16-bit range (so 1.0 gives 32767); NaN gives 0.
int16_t encode_int16_sample(float sample);

// The chunk in the caller's format, in a buffer allocated once at its final size: 2 bytes per
// sample for Int16, 4 for Float32 (the float's bits unchanged, NaN and infinities included).
std::vector<uint8_t> encode_chunk(std::span<const float> samples, SampleFormat format);

}  // namespace kelvra
