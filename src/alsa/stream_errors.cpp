/*
 * Builds the texts users read for ALSA stream errors. A fixed table maps error numbers to short
 * descriptions. alsa_call_text turns a possibly negated ALSA return into a positive number, looks
 * up its description and wraps both with the failing function's name. Each error class's message()
 * gives a fixed sentence for each empty alternative and puts the backend prefix before the Backend
 * alternative's own description.
 */
#include "alsa/stream_errors.hpp"

#include <climits>

namespace kelvra::alsa {

namespace {

// Joined directly to the description by backend_error_text, so it ends with its own separating
// space.
constexpr std::string_view kBackendPrefix = "A backend-specific error has occurred: ";

// One row of kErrnoTexts. The rows are listed in ascending order, but the lookup below scans them
// linearly and does not depend on that order.
struct ErrnoText {
  int number;
  std::string_view text;
};

// The error numbers that have a text of their own, ascending.
constexpr ErrnoText kErrnoTexts[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {3, "No such process"},
    {4, "Interrupted system call"},
    {5, "I/O error"},
    {6, "No such device or address"},
    {7, "Argument list too long"},
    {8, "Exec format error"},
    {9, "Bad file number"},
    {10, "No child processes"},
    {11, "Try again"},
    {12, "Out of memory"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {15, "Block device required"},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {18, "Cross-device link"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "File table overflow"},
    {24, "Too many open files"},
    {25, "Not a typewriter"},
    {26, "Text file busy"},
    {27, "File too large"},
    {28, "No space left on device"},
    {29, "Illegal seek"},
    {30, "Read-only file system"},
    {31, "Too many links"},
    {32, "Broken pipe"},
    {33, "Math argument out of domain of func"},
    {34, "Math result not representable"},
    {35, "Resource deadlock would occur"},
    {36, "File name too long"},
    {37, "No record locks available"},
    {38, "Function not implemented"},
    {39, "Directory not empty"},
    {40, "Too many symbolic links encountered"},
    {42, "No message of desired type"},
    {43, "Identifier removed"},
    {88, "Socket operation on non-socket"},
    {89, "Destination address required"},
    {90, "Message too long"},
    {91, "Protocol wrong type for socket"},
    {92, "Protocol not available"},
    {93, "Protocol not supported"},
    {94, "Socket type not supported"},
    {95, "Operation not supported"},
    {96, "Protocol family not supported"},
    {97, "Address family not supported by protocol"},
    {98, "Address already in use"},
    {99, "Cannot assign requested address"},
    {100, "Network is down"},
    {101, "Network is unreachable"},
    {102, "Network dropped connection because of reset"},
    {103, "Software caused connection abort"},
    {104, "Connection reset by peer"},
    {105, "No buffer space available"},
    {106, "Transport endpoint is already connected"},
    {107, "Transport endpoint is not connected"},
    {108, "Cannot send after transport endpoint shutdown"},
    {109, "Too many references: cannot splice"},
    {110, "Connection timed out"},
    {111, "Connection refused"},
    {112, "Host is down"},
    {113, "No route to host"},
    {114, "Operation already in progress"},
    {115, "Operation now in progress"},
};

// |errnum| without overflowing on INT_MIN.
long long magnitude(int errnum) { return errnum < 0 ? -static_cast<long long>(errnum) : errnum; }

}  // namespace

std::string backend_error_text(std::string_view description) {
  std::string text(kBackendPrefix);
  text.append(description);
  return text;
}

// The first row whose number equals errnum wins. Gaps in the table (such as 41, or 44 to 87), zero
// and negative numbers all fall through to "Unknown errno", so callers must pass the positive
// number.
std::string_view errno_description(int errnum) {
  for (const auto& entry : kErrnoTexts) {
    if (entry.number == errnum) return entry.text;
  }
  return "Unknown errno";
}

// For example, -22 gives a magnitude of 22, whose description is "Invalid argument". The result is
// "ALSA function 'snd_pcm_open' failed with error 'Invalid argument (22)'".
std::string alsa_call_text(std::string_view function, int errnum) {
  const long long number = magnitude(errnum);
  // Only INT_MIN gets here: its magnitude 2147483648 exceeds INT_MAX, so the lookup is skipped
  // rather than narrowing the value back to int. That number is still printed in full.
  const std::string_view description =
      number > INT_MAX ? std::string_view("Unknown errno") : errno_description(static_cast<int>(number));
  std::string text = "ALSA function '";
  text.append(function);
  text.append("' failed with error '");
  text.append(description);
  text.append(" (");
  text.append(std::to_string(number));
  text.append(")'");
  return text;
}

// The alternatives are tested in declaration order. Backend is the only one of the four left by
// the last line, so it is read without a further check.
std::string AudioStreamOpenError::message() const {
  namespace e = stream_open_error;
  if (is<e::DeviceUnavailable>())
    return "The requested device is no longer available. For example, it has been unplugged.";
  if (is<e::UnsupportedConfig>()) return "The requested stream configuration is not supported by the device.";
  if (is<e::BadArgument>()) return "The requested device does not support this capability (invalid argument)";
  return backend_error_text(get<e::Backend>()->description);
}

// Xrun gets a fixed sentence; the only other alternative, Backend, gets the prefixed description.
std::string AudioStreamError::message() const {
  if (is<stream_error::Xrun>()) return "Buffer underrun/overrun occurred.";
  return backend_error_text(get<stream_error::Backend>()->description);
}

}  // namespace kelvra::alsa
