// The data behind the static devices() methods: one entry per listed device with the figures of its
// default stream format, and the published record of each. Enumerates afresh on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "alsa/host.hpp"
#include "alsa/probe.hpp"
#include "errors.hpp"

namespace kelvra {

// One listed device before it is published. A failed probe leaves 0 channels and 0 Hz: the device
// is still listed.
struct DeviceEntry {
  std::string name;
  std::optional<std::string> pcm_name;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

struct DeviceInfo {
  uint64_t index = 0;
  std::string name;
  std::string id;  // "alsa:" + PCM name, empty without a PCM name
  uint16_t channels = 0;
  uint32_t default_sample_rate = 0;
  bool is_default = false;
};

// The stream layer's devices that serve input (or output): those of that direction and those of both,
// in enumeration order. A failed enumeration is DeviceEnumerationFailed around the backend's text.
std::expected<std::vector<alsa::AudioDevice>, AudioError> list_input_devices(const alsa::AudioHost& host);
std::expected<std::vector<alsa::AudioDevice>, AudioError> list_output_devices(const alsa::AudioHost& host);

// Consumes both: the entries in list order and the PCM name of the stream layer's default device.
std::vector<DeviceInfo> build_device_infos(std::vector<DeviceEntry> entries, std::optional<std::string> default_id);

// The input list (Capture) or the output list (Playback), each device probed in that direction.
// The only failure is the enumeration's (or the host's, when ALSA's configuration cannot load).
std::expected<std::vector<DeviceInfo>, AudioError> list_device_infos(alsa::StreamDirection direction);

}  // namespace kelvra
