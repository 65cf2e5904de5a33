// Errors of the ALSA stream layer: why a stream could not be opened, and what went wrong while one
// ran. Their messages are the texts users read inside "Failed to open audio stream: {}" and on the
// stream-error lines of standard error.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "variant_error.hpp"

namespace kelvra::alsa {

namespace stream_open_error {
struct DeviceUnavailable {};
struct UnsupportedConfig {};
struct BadArgument {};
struct Backend { std::string description; };
}  // namespace stream_open_error

class AudioStreamOpenError
    : public VariantError<stream_open_error::DeviceUnavailable, stream_open_error::UnsupportedConfig,
                          stream_open_error::BadArgument, stream_open_error::Backend> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

namespace stream_error {
struct Xrun {};
struct Backend { std::string description; };
}  // namespace stream_error

class AudioStreamError : public VariantError<stream_error::Xrun, stream_error::Backend> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

// "A backend-specific error has occurred: {}" around a description.
std::string backend_error_text(std::string_view description);

// The short text of an error number (1 ... 40, 42, 43, 88 ... 115); "Unknown errno" for any other.
std::string_view errno_description(int errnum);

// "ALSA function '{name}' failed with error '{description} ({number})'". ALSA returns negated error
// numbers; either sign is accepted and the number is shown positive.
std::string alsa_call_text(std::string_view function, int errnum);

}  // namespace kelvra::alsa
