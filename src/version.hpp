#pragma once

#include <string_view>

namespace kelvra {

inline constexpr std::string_view kKelvraVersion = "4.3.0";

// Our own ALSA stream layer names itself in version().audioBackend as "NAME MAJOR.MINOR".
inline constexpr std::string_view kStreamLayerName = "kelvra-alsa";
inline constexpr int kStreamLayerMajor = 1;
inline constexpr int kStreamLayerMinor = 0;

}  // namespace kelvra
