// Placeholder until the real probe lands.
#include "alsa/probe.hpp"

namespace kelvra::alsa {

std::expected<StreamFormat, std::string> probe_default_stream_format(const std::string&, StreamDirection) {
  return std::unexpected(std::string("probe not built yet"));
}

}  // namespace kelvra::alsa
