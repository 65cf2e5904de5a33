#include "encode.hpp"

#include <immintrin.h>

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

namespace {

// The vector kernels give the same result as encode_int16_sample for every float without clamping
// the input first. The product s × 2^15 is exact or overflows to an infinity of the right sign, and
// truncating then saturating it equals clamping first, because both clamps are monotonic. What is
// left to the hardware: the truncating conversion gives 0x80000000 for NaN and for anything outside
// the 32-bit range, and the narrowing packs saturate to -32768 ... 32767. 0x80000000 is right for
// large negative values; large positive ones are first brought down to 32767.0 by a min that keeps
// the bound for NaN too (minps returns its second operand when either is NaN), and NaN lanes are
// then zeroed by the ordered-compare mask.

void store_le16(uint8_t* out, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  out[0] = static_cast<uint8_t>(bits & 0xff);
  out[1] = static_cast<uint8_t>(bits >> 8);
}

void encode_int16_tail(const float* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) store_le16(out + 2 * i, encode_int16_sample(in[i]));
}

// SSE2 is part of x86-64 itself, so this one needs no check.
__m128i encode4_sse2(__m128 s) {
  const __m128 scaled = _mm_min_ps(_mm_mul_ps(s, _mm_set1_ps(32768.0f)), _mm_set1_ps(32767.0f));
  return _mm_cvttps_epi32(_mm_and_ps(scaled, _mm_cmpord_ps(s, s)));
}

void encode_int16_sse2(const float* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = encode4_sse2(_mm_loadu_ps(in + i));
    const __m128i hi = encode4_sse2(_mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(lo, hi));
  }
  encode_int16_tail(in + i, n - i, out + 2 * i);
}

__attribute__((target("avx2"))) __m256i encode8_avx2(__m256 s) {
  const __m256 scaled = _mm256_min_ps(_mm256_mul_ps(s, _mm256_set1_ps(32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvttps_epi32(_mm256_and_ps(scaled, _mm256_cmp_ps(s, s, _CMP_ORD_Q)));
}

// The pack works within 128-bit lanes: 0-3 8-11 4-7 12-15; the permute puts them in order.
__attribute__((target("avx2"))) __m256i pack16(const float* from) {
  const __m256i lo = encode8_avx2(_mm256_loadu_ps(from));
  const __m256i hi = encode8_avx2(_mm256_loadu_ps(from + 8));
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
}

__attribute__((target("avx2"))) void encode_int16_avx2(const float* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = pack16(in + i);
    const __m256i b = pack16(in + i + 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), b);
  }
  for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), pack16(in + i));
  encode_int16_sse2(in + i, n - i, out + 2 * i);
}

// The mask register does the NaN zeroing inside the conversion, and the narrowing store saturates;
// masked loads and stores take the last 1 to 15 samples too. (The zero-masked forms also keep g++ 12
// from warning about the undefined pass-through operand of the unmasked ones.)
__attribute__((target("avx512f,avx512bw,avx512vl"))) __m256i encode16_avx512(__m512 s, __mmask16 lanes) {
  const __m512 scaled =
      _mm512_maskz_min_ps(lanes, _mm512_mul_ps(s, _mm512_set1_ps(32768.0f)), _mm512_set1_ps(32767.0f));
  const __m512i value = _mm512_maskz_cvttps_epi32(_mm512_mask_cmp_ps_mask(lanes, s, s, _CMP_ORD_Q), scaled);
  return _mm512_maskz_cvtsepi32_epi16(lanes, value);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void encode_int16_avx512(const float* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i lo = encode16_avx512(_mm512_loadu_ps(in + i), 0xffff);
    const __m256i hi = encode16_avx512(_mm512_loadu_ps(in + i + 16), 0xffff);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), hi);
  }
  for (; i < n; i += 16) {
    const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
    const __m256i value = encode16_avx512(_mm512_maskz_loadu_ps(lanes, in + i), lanes);
    _mm256_mask_storeu_epi16(out + 2 * i, lanes, value);
  }
}

}  // namespace

namespace detail {

std::vector<Int16Kernel> int16_kernels() {
  std::vector<Int16Kernel> kernels{{"scalar", encode_int16_tail}, {"sse2", encode_int16_sse2}};
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", encode_int16_avx2});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
    kernels.push_back({"avx512", encode_int16_avx512});
  return kernels;
}

}  // namespace detail

size_t encoded_sample_bytes(SampleFormat format) {
  return format == SampleFormat::Float32 ? sizeof(float) : sizeof(int16_t);
}

void encode_chunk_into(std::span<const float> samples, SampleFormat format, uint8_t* out) {
  static_assert(std::endian::native == std::endian::little, "PCM bytes are written in native order");
  if (samples.empty()) return;
  if (format == SampleFormat::Float32) {
    std::memcpy(out, samples.data(), samples.size() * sizeof(float));
    return;
  }
  // The widest kernel the processor has, chosen once.
  static const auto encode = detail::int16_kernels().back().encode;
  encode(samples.data(), samples.size(), out);
}

PcmBytes encode_chunk(std::span<const float> samples, SampleFormat format) {
  PcmBytes bytes(samples.size() * encoded_sample_bytes(format));
  encode_chunk_into(samples, format, bytes.data());
  return bytes;
}

}  // namespace kelvra
