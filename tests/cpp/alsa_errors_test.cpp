/*
 * Checks the fixed texts of the ALSA error layer: the errno description table with its gaps, the
 * sentence built around a failed ALSA call, and the messages of stream-open and stream errors,
 * whose backend variants put a fixed prefix before their own text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "alsa/stream_errors.hpp"

namespace {

using namespace kelvra::alsa;

// Only positive numbers in the table have texts. 41, 44, 77 and 87 fall in gaps, 116 and 524 lie
// past the end, and 0, negative numbers, INT_MAX and INT_MIN all give "Unknown errno", so the sign
// is not folded here.
TEST(ErrnoDescription, FixedTableAndItsGaps) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {1, "Operation not permitted"},
      {2, "No such file or directory"},
      {11, "Try again"},
      {16, "Device or resource busy"},
      {19, "No such device"},
      {22, "Invalid argument"},
      {32, "Broken pipe"},
      {33, "Math argument out of domain of func"},
      {40, "Too many symbolic links encountered"},
      {41, "Unknown errno"},
      {42, "No message of desired type"},
      {43, "Identifier removed"},
      {44, "Unknown errno"},
      {77, "Unknown errno"},
      {87, "Unknown errno"},
      {88, "Socket operation on non-socket"},
      {95, "Operation not supported"},
      {109, "Too many references: cannot splice"},
      {115, "Operation now in progress"},
      {116, "Unknown errno"},
      {524, "Unknown errno"},
      {0, "Unknown errno"},
      {-22, "Unknown errno"},
      {INT_MAX, "Unknown errno"},
      {INT_MIN, "Unknown errno"},
  };
  for (const auto& c : cases) EXPECT_EQ(errno_description(c.errnum), c.text) << c.errnum;
}

TEST(ErrnoDescription, EveryNumberOfTheTableHasItsOwnText) {
  for (int errnum = 1; errnum <= 115; ++errnum) {
    // The table covers 1 to 40, 42, 43 and 88 to 115, so for example 41 and 60 must read "Unknown
    // errno" while 42 and 100 must not.
    const bool in_table = errnum <= 40 || errnum == 42 || errnum == 43 || errnum >= 88;
    EXPECT_EQ(errno_description(errnum) != "Unknown errno", in_table) << errnum;
  }
}

// The number is shown without its sign, so -16 and 16 print alike; INT_MIN prints as 2147483648,
// which no int can hold, so its magnitude must be formed in a wider type.
TEST(AlsaCallText, EitherSignShowsThePositiveNumber) {
  const struct {
    const char* function;
    int errnum;
    const char* text;
  } cases[] = {
      {"snd_pcm_open", -16, "ALSA function 'snd_pcm_open' failed with error 'Device or resource busy (16)'"},
      {"snd_pcm_open", 16, "ALSA function 'snd_pcm_open' failed with error 'Device or resource busy (16)'"},
      {"snd_pcm_hw_params_set_rate", -22,
       "ALSA function 'snd_pcm_hw_params_set_rate' failed with error 'Invalid argument (22)'"},
      {"poll", -4, "ALSA function 'poll' failed with error 'Interrupted system call (4)'"},
      {"snd_pcm_open", -524, "ALSA function 'snd_pcm_open' failed with error 'Unknown errno (524)'"},
      {"snd_pcm_avail", -77, "ALSA function 'snd_pcm_avail' failed with error 'Unknown errno (77)'"},
      {"f", INT_MIN, "ALSA function 'f' failed with error 'Unknown errno (2147483648)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(alsa_call_text(c.function, c.errnum), c.text);
}

TEST(StreamErrorMessages, FixedTexts) {
  namespace o = stream_open_error;
  namespace s = stream_error;
  EXPECT_EQ(AudioStreamOpenError(o::DeviceUnavailable{}).message(),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(AudioStreamOpenError(o::UnsupportedConfig{}).message(),
            "The requested stream configuration is not supported by the device.");
  EXPECT_EQ(AudioStreamOpenError(o::BadArgument{}).message(),
            "The requested device does not support this capability (invalid argument)");
  // A backend open error places the sentence from alsa_call_text after the fixed prefix.
  EXPECT_EQ(AudioStreamOpenError(o::Backend{alsa_call_text("snd_pcm_hw_params_set_rate", -22)}).message(),
            "A backend-specific error has occurred: ALSA function 'snd_pcm_hw_params_set_rate' failed with error "
            "'Invalid argument (22)'");
  EXPECT_EQ(AudioStreamOpenError(o::Backend{"Sample format 'f32' is not supported by hardware in any endianness"})
                .message(),
            "A backend-specific error has occurred: Sample format 'f32' is not supported by hardware in any "
            "endianness");
  EXPECT_EQ(AudioStreamError(s::Xrun{}).message(), "Buffer underrun/overrun occurred.");
  // Braces in the backend text come out as they are, so the text is appended whole and never used
  // as a format string.
  EXPECT_EQ(AudioStreamError(s::Backend{"{} stays as it is"}).message(),
            "A backend-specific error has occurred: {} stays as it is");
}

}  // namespace
