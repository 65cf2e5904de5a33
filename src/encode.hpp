// The bytes a captured chunk reaches JavaScript as: little-endian PCM, no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "options.hpp"
#include "uninitialized.hpp"

namespace kelvra {

// One sample as a signed 16-bit value: clamped to -1 ... 1, scaled by 32768 and truncated toward
// zero, then clamped to the 16-bit range (so 1.0 gives 32767); NaN gives 0.
int16_t encode_int16_sample(float sample);

// The bytes of one encoded chunk.
using PcmBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Bytes per encoded sample: 2 for Int16, 4 for Float32.
size_t encoded_sample_bytes(SampleFormat format);

// The chunk in the caller's format, written to `out` (encoded_sample_bytes × samples.size()
// bytes, any alignment): Int16 as encode_int16_sample gives it, Float32 with the float's bits
// unchanged (NaN and infinities included).
void encode_chunk_into(std::span<const float> samples, SampleFormat format, uint8_t* out);

// The same, in a buffer allocated once at its final size.
PcmBytes encode_chunk(std::span<const float> samples, SampleFormat format);

namespace detail {

// The Int16 encoders this processor can run, narrowest first; encode_chunk uses the last. Each
// writes 2 × n bytes and gives encode_int16_sample's value for every sample. Listed so that tests
// can hold every one of them to that, not only the one this machine picks.
struct Int16Kernel {
  const char* name;
  void (*encode)(const float* in, size_t n, uint8_t* out);
};
std::vector<Int16Kernel> int16_kernels();

}  // namespace detail

}  // namespace kelvra
