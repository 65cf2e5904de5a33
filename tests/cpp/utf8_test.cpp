// The library's one UTF-8 check and repair. Repair follows the Unicode standard's recommended
// practice: each maximal ill-formed subsequence (the longest prefix of a well-formed sequence that
// cannot be completed, or else one byte) becomes one U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "vad/runtime.hpp"

namespace kelvra::vad {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Repair, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x82x", R + "x"},                        // a three-byte sequence cut after two bytes
      {"\xF0\x9F\x8Ex", R + "x"},                    // a four-byte sequence cut after three
      {"\xF0\x9F\x8E", R},                           // ... and at the end of the text
      {"ok\xE2\x82", "ok" + R},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // a cut sequence, then a whole one
      {"\xC3(", R + "("},
      {"\xFF", R},
      {"\x80\x80", R + R},                 // stray continuation bytes: one each
      {"\xC0\xAF", R + R},                 // C0 starts no sequence, so the trail byte is its own
      {"\xE0\x80\xAF", R + R + R},         // E0 80 is no prefix of any sequence
      {"\xED\xA0\x80", R + R + R},         // a surrogate: ED A0 is no prefix either
      {"\xF4\x90\x80\x80", R + R + R + R}, // past U+10FFFF
      {"\xF5\x80", R + R},
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},
      {"a\xE1\x80" "b\xC3\xA9", "a" + R + "b\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.repaired) << ::testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kelvra::vad
