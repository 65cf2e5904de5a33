// The vectorised conversions against plain scalar references: every Int16 encoder this processor can
// run (not only the one encode_chunk picks) over every special float and dense sweeps of bit patterns,
// at every length and alignment that reaches their tails; the int16 reader over every value at any
// start address. Set KELVRA_EXHAUSTIVE=1 to check the encoders over all 2^32 float bit patterns (a
// few seconds per encoder in an optimised build; far too long under the sanitizers).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode.hpp"
#include "pcm.hpp"

namespace {

using kelvra::detail::Int16Kernel;

// The rule written out once more, branch by branch, independently of the library.
int16_t reference_int16(float s) {
  if (s != s) return 0;
  if (s < -1.0f) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  const double scaled = static_cast<double>(s) * 32768.0;
  const auto truncated = static_cast<int64_t>(scaled);
  if (truncated > 32767) return 32767;
  if (truncated < -32768) return -32768;
  return static_cast<int16_t>(truncated);
}

int16_t read_le16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

// Runs `kernel` over the bit patterns and compares each result; stops at the first few mismatches.
void expect_matches(const Int16Kernel& kernel, const std::vector<uint32_t>& patterns) {
  std::vector<float> in(patterns.size());
  std::memcpy(in.data(), patterns.data(), patterns.size() * sizeof(float));
  std::vector<uint8_t> out(patterns.size() * 2);
  kernel.encode(in.data(), in.size(), out.data());
  int failures = 0;
  for (size_t i = 0; i < patterns.size() && failures < 5; ++i) {
    const int16_t want = reference_int16(in[i]);
    const int16_t got = read_le16(out.data() + 2 * i);
    if (got != want) {
      ++failures;
      ADD_FAILURE() << kernel.name << ": bits 0x" << std::hex << patterns[i] << std::dec << " gave " << got
                    << ", want " << want;
    }
  }
}

// Bit patterns around which something changes: zeros, subnormals, the smallest normal, the 2^-15
// step, +-1 and +-32767/32768, the 2^31 limit of the truncating conversion (65536.0 once scaled),
// the largest finite value, the infinities and NaNs with either sign, quiet and signalling.
const uint32_t kEdges[] = {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x38000000u /* 2^-15 */,
                           0x3f7fff00u /* 32767/32768 */, 0x3f800000u /* 1 */, 0x47000000u /* 32768 */,
                           0x47800000u /* 65536 */, 0x7f7fffffu, 0x7f800000u, 0x7f800001u, 0x7fc00000u,
                           0x7fffffffu};

TEST(Int16Encoders, EveryKernelIsListedAndTheLastOneIsUsed) {
  const auto kernels = kelvra::detail::int16_kernels();
  ASSERT_GE(kernels.size(), 2u);  // the scalar loop and SSE2 exist on every x86-64
  std::vector<float> in;
  for (uint32_t bits : kEdges) {
    in.push_back(std::bit_cast<float>(bits));
    in.push_back(std::bit_cast<float>(bits | 0x80000000u));
  }
  kelvra::PcmBytes want(in.size() * 2);
  kernels.back().encode(in.data(), in.size(), want.data());
  EXPECT_EQ(kelvra::encode_chunk(in, kelvra::SampleFormat::Int16), want);
}

TEST(Int16Encoders, MatchTheScalarRuleAroundEveryEdgeAndOverADenseSweep) {
  std::vector<uint32_t> patterns;
  // 65536 patterns on either side of every edge, both signs.
  for (uint32_t edge : kEdges) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      for (int64_t d = -65536; d <= 65536; ++d) {
        const int64_t magnitude = static_cast<int64_t>(edge) + d;
        if (magnitude >= 0 && magnitude <= 0x7fffffff) patterns.push_back(static_cast<uint32_t>(magnitude) | sign);
      }
    }
  }
  // Every upper half-word with a spread of lower ones: every exponent and sign, many mantissas.
  for (uint32_t hi = 0; hi < 65536; ++hi) {
    for (uint32_t lo : {0x0000u, 0x0001u, 0x5555u, 0x8000u, 0xaaaau, 0xffffu}) patterns.push_back(hi << 16 | lo);
  }
  for (const auto& kernel : kelvra::detail::int16_kernels()) expect_matches(kernel, patterns);
}

TEST(Int16Encoders, EveryLengthAndAlignmentReachesTheTails) {
  // Values of every kind in a row, so each vector lane and each tail position meets all of them.
  std::vector<float> pool;
  for (uint32_t bits : kEdges) {
    for (uint32_t near : {bits, bits + 1, bits - 1}) {
      pool.push_back(std::bit_cast<float>(near & 0x7fffffffu));
      pool.push_back(std::bit_cast<float>(near | 0x80000000u));
    }
  }
  std::vector<float> storage(pool.size() + 80);
  for (const auto& kernel : kelvra::detail::int16_kernels()) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t n = 0; n <= 70; ++n) {
        for (size_t i = 0; i < n; ++i) storage[offset + i] = pool[(i * 7 + n) % pool.size()];
        // One guard sample beyond the end: no kernel may write past 2 × n bytes.
        std::vector<uint8_t> out(2 * n + 2, 0xee);
        kernel.encode(storage.data() + offset, n, out.data());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(read_le16(out.data() + 2 * i), reference_int16(storage[offset + i]))
              << kernel.name << " offset " << offset << " length " << n << " sample " << i;
        }
        ASSERT_EQ(out[2 * n], 0xee) << kernel.name << " wrote past the end at length " << n;
        ASSERT_EQ(out[2 * n + 1], 0xee) << kernel.name << " wrote past the end at length " << n;
      }
    }
  }
}

TEST(Int16Encoders, AllBitPatternsWhenAskedFor) {
  const char* exhaustive = std::getenv("KELVRA_EXHAUSTIVE");
  if (exhaustive == nullptr || std::string(exhaustive) != "1") GTEST_SKIP() << "set KELVRA_EXHAUSTIVE=1";
  constexpr size_t kBlock = 1 << 16;
  std::vector<float> in(kBlock);
  std::vector<uint8_t> out(kBlock * 2);
  std::vector<int16_t> want(kBlock);
  const auto kernels = kelvra::detail::int16_kernels();
  for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kBlock) {
    for (size_t i = 0; i < kBlock; ++i) {
      in[i] = std::bit_cast<float>(static_cast<uint32_t>(base + i));
      want[i] = reference_int16(in[i]);
    }
    for (size_t k = 1; k < kernels.size(); ++k) {  // the scalar loop is the rule itself
      kernels[k].encode(in.data(), kBlock, out.data());
      for (size_t i = 0; i < kBlock; ++i) {
        ASSERT_EQ(read_le16(out.data() + 2 * i), want[i])
            << kernels[k].name << ": bits 0x" << std::hex << static_cast<uint32_t>(base + i);
      }
    }
  }
}

TEST(Int16Reader, EveryValueAtEveryStartAddressAndLength) {
  std::vector<uint8_t> storage(65536 * 2 + 8);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (uint32_t v = 0; v < 65536; ++v) {
      storage[offset + 2 * v] = static_cast<uint8_t>(v & 0xff);
      storage[offset + 2 * v + 1] = static_cast<uint8_t>(v >> 8);
    }
    const auto* base = reinterpret_cast<const std::byte*>(storage.data() + offset);
    const auto samples = kelvra::int16_bytes_to_samples(std::span(base, 65536 * 2));
    ASSERT_EQ(samples.size(), 65536u);
    for (uint32_t v = 0; v < 65536; ++v) {
      const double want = static_cast<int16_t>(static_cast<uint16_t>(v)) / 32768.0;
      ASSERT_EQ(static_cast<double>(samples[v]), want) << "offset " << offset << " value " << v;
    }
    // Short inputs end inside a vector: every sample still right, odd trailing bytes ignored.
    for (size_t bytes = 0; bytes <= 67; ++bytes) {
      const auto few = kelvra::int16_bytes_to_samples(std::span(base + 2 * 1000, bytes));
      ASSERT_EQ(few.size(), bytes / 2);
      for (size_t i = 0; i < few.size(); ++i) {
        ASSERT_EQ(static_cast<double>(few[i]), static_cast<int16_t>(static_cast<uint16_t>(1000 + i)) / 32768.0);
      }
    }
  }
}

}  // namespace
