// The readers of written PCM: exact values at the edges of int16, floats taken bit for bit, trailing
// bytes ignored, and input at any alignment.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pcm.hpp"

namespace {

using kelvra::float32_bytes_to_samples;
using kelvra::int16_bytes_to_samples;

// Turns each int into one byte, so test input can be written as a list of byte values such as
// {0x00, 0x80}.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

struct Int16Case {
  const char* name;
  std::vector<std::byte> input;
  std::vector<float> expected;
};

// Each case is traced by hand from little-endian pairs: {0xFF, 0x7F} is 0x7FFF = 32767, and 32767
// / 32768 is 0.999969482421875. {0x00, 0xC0} is 0xC000 = -16384, which gives -0.5. An odd last
// byte of a pair is dropped.
TEST(Int16Reader, ValuesAndTrailingBytes) {
  const Int16Case cases[] = {
      {"most negative", bytes({0x00, 0x80}), {-1.0f}},
      {"most positive", bytes({0xFF, 0x7F}), {0.999969482421875f}},
      {"smallest step", bytes({0x01, 0x00}), {1.0f / 32768.0f}},
      {"minus one step", bytes({0xFF, 0xFF}), {-1.0f / 32768.0f}},
      {"zero", bytes({0x00, 0x00}), {0.0f}},
      {"odd trailing byte ignored", bytes({0x00, 0x40, 0x7F}), {0.5f}},
      {"single byte gives nothing", bytes({0x12}), {}},
      {"empty", {}, {}},
      {"little-endian order", bytes({0x00, 0xC0, 0x00, 0x20}), {-0.5f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = int16_bytes_to_samples(c.input);
    ASSERT_EQ(samples.size(), c.expected.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      // Comparing bit patterns rather than float values tells -0.0 apart from 0.0, so the "zero"
      // case must come out as positive zero.
      EXPECT_EQ(std::bit_cast<uint32_t>(samples[i]), std::bit_cast<uint32_t>(c.expected[i])) << "sample " << i;
    }
  }
}

TEST(Int16Reader, EveryValueIsExactAndAllocatedAtSize) {
  // Holds all 65536 16-bit patterns in order, low byte first, so sample v comes from pattern v.
  std::vector<std::byte> all(65536 * 2);
  for (int v = 0; v < 65536; ++v) {
    all[2 * v] = static_cast<std::byte>(v & 0xFF);
    all[2 * v + 1] = static_cast<std::byte>(v >> 8);
  }
  auto samples = int16_bytes_to_samples(all);
  ASSERT_EQ(samples.size(), 65536u);
  // The reader must allocate exactly one float per whole sample, with no spare capacity.
  EXPECT_EQ(samples.capacity(), samples.size());
  for (int v = 0; v < 65536; ++v) {
    auto as_signed = static_cast<int16_t>(static_cast<uint16_t>(v));
    // Every int16 divided by 32768 is exact in float, so the double comparison leaves no room for
    // any rounding in the reader.
    ASSERT_EQ(static_cast<double>(samples[v]), static_cast<double>(as_signed) / 32768.0) << v;
  }
}

TEST(Float32Reader, BitExactIncludingNaNPayloadsAndInfinities) {
  const uint32_t patterns[] = {0x7FC12345u, 0xFFA00001u, 0x7F800000u, 0xFF800000u, 0x80000000u,
                               0x00000001u, 0x3F800000u, 0x40490FDBu};
  std::vector<std::byte> input(sizeof(patterns));
  std::memcpy(input.data(), patterns, sizeof(patterns));
  auto samples = float32_bytes_to_samples(input);
  ASSERT_EQ(samples.size(), std::size(patterns));
  // The readers must copy the bits unchanged, keeping NaN payloads and signalling bits, the sign
  // of zero and infinities.
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(samples[i]), patterns[i]) << i;
}

TEST(Float32Reader, TrailingBytesIgnored) {
  for (size_t length : {0u, 1u, 3u, 4u, 7u, 8u, 11u}) {
    SCOPED_TRACE(length);
    std::vector<std::byte> input(length, std::byte{0x3F});
    auto samples = float32_bytes_to_samples(input);
    // Only whole 4-byte groups count: 7 bytes give 1 sample and 11 give 2.
    EXPECT_EQ(samples.size(), length / 4);
    EXPECT_EQ(samples.capacity(), samples.size());
  }
  // Seven bytes: one sample from the first four, the rest ignored.
  auto seven = float32_bytes_to_samples(bytes({0x00, 0x00, 0x80, 0x3F, 0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0], 1.0f);
}

TEST(Readers, UnalignedInput) {
  // Both readers at every offset of a buffer, so none of them may assume aligned loads.
  std::vector<std::byte> storage(64 + 8);
  const float values[] = {0.25f, -2.0f, 1e-30f, 123.5f};
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    // The floats are copied in again on each pass, because the int16 check below overwrites the
    // first four bytes.
    std::memcpy(storage.data() + offset, values, sizeof(values));
    auto floats = float32_bytes_to_samples(std::span(storage.data() + offset, sizeof(values)));
    ASSERT_EQ(floats.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(floats[i], values[i]);

    // The bytes 00 80 FF 7F hold the two int16 extremes, -32768 and 32767, at the same shifted
    // start address.
    storage[offset] = std::byte{0x00};
    storage[offset + 1] = std::byte{0x80};
    storage[offset + 2] = std::byte{0xFF};
    storage[offset + 3] = std::byte{0x7F};
    auto ints = int16_bytes_to_samples(std::span(storage.data() + offset, 4));
    ASSERT_EQ(ints.size(), 2u);
    EXPECT_EQ(ints[0], -1.0f);
    EXPECT_EQ(ints[1], 0.999969482421875f);
  }
}

}  // namespace
