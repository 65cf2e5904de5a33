// The one place where the library checks or repairs UTF-8. Texts that come from outside (ALSA's
// names and hints, ONNX Runtime's messages and version text, environment variables) are not
// guaranteed to be UTF-8, while everything that reaches JavaScript must be.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes or truncated sequences. A NUL byte is a well-formed character.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD, the Unicode
// standard's recommended practice (and ICU's): "\xE2\x82x" becomes "\uFFFDx", not two U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvra
