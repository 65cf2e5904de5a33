// The default-format probe: opens a PCM briefly (non-blocking) and picks the stream format that
// devices() reports and that a fixed-period stream open checks its request against.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kelvra::alsa {

enum class StreamDirection : uint8_t { Capture, Playback };

enum class SampleFormatClass : uint8_t {
  S8, U8, S16, U16, S24, U24, S32, U32, F32, F64, DsdU8, DsdU16, DsdU32,
};

struct StreamFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormatClass format_class = SampleFormatClass::F32;
  // The unrestricted configuration's buffer-size range in frames, each clamped to 1 ... 4294967295.
  uint32_t buffer_size_min = 1;
  uint32_t buffer_size_max = 4294967295u;
};

// The error is a description for diagnostics only; callers treat every failure alike.
std::expected<StreamFormat, std::string> probe_default_stream_format(const std::string& pcm_name,
                                                                     StreamDirection direction);

}  // namespace kelvra::alsa
