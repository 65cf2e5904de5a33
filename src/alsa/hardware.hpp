// How one hardware PCM device of a sound card becomes device records. Kept apart from the card walk
// so the naming rules can be checked without a sound card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alsa/host.hpp"
#include "utf8.hpp"

namespace kelvra::alsa {

// What snd_ctl_pcm_info said for subdevice 0 in one direction.
struct PcmInfoAnswer {
  bool answered = false;
  // The info's name; none when it is missing or not valid UTF-8.
  std::optional<std::string> name;
};

struct HardwarePcm {
  int card = 0;
  int device = 0;
  // snd_ctl_card_info_get_name; none when it cannot be read.
  std::optional<std::string> card_name;
  PcmInfoAnswer playback;
  PcmInfoAnswer capture;
};

// Appends "hw:CARD=c,DEV=d" and then "plughw:CARD=c,DEV=d" for a PCM device that answered in at
// least one direction, each unless one of the hinted devices already has exactly that PCM name.
void append_hardware_devices(std::vector<AudioDevice>& devices, const std::vector<std::string>& hinted_names,
                             const HardwarePcm& pcm, const ContextHandle& context);

// ALSA's texts are checked with the library's one UTF-8 test.
using kelvra::is_valid_utf8;

}  // namespace kelvra::alsa
