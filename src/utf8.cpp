#include "utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace kelvra {

namespace {

// Calls `well_formed(begin, length)` for each well-formed character and `ill_formed()` for each
// maximal ill-formed subsequence, in order; either returns false to stop early. ICU's U8_NEXT is
// a macro, so the offsets stay size_t and texts of any length are walked in one pass.
template <typename WellFormed, typename IllFormed>
void walk_utf8(std::string_view bytes, WellFormed well_formed, IllFormed ill_formed) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t length = bytes.size();
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool keep_going = c < 0 ? ill_formed() : well_formed(start, i - start);
    if (!keep_going) return;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  walk_utf8(
      bytes, [](size_t, size_t) { return true; },
      [&] {
        valid = false;
        return false;
      });
  return valid;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_utf8(
      bytes,
      [&](size_t start, size_t count) {
        out.append(bytes.substr(start, count));
        return true;
      },
      [&] {
        out.append("\xEF\xBF\xBD");
        return true;
      });
  return out;
}

}  // namespace kelvra
