// Placeholder: an empty ALSA world with only the default device, until the real layer lands.
#include "alsa/host.hpp"

namespace kelvra::alsa {

class AlsaContext {};

std::expected<AudioHost, AudioError> default_audio_host() { return AudioHost{std::make_shared<AlsaContext>()}; }

std::string_view audio_host_id() { return "alsa"; }

std::expected<std::vector<AudioDevice>, std::string> enumerate_audio_devices(const AudioHost&) {
  return std::vector<AudioDevice>{};
}

std::optional<AudioDevice> default_audio_device(const AudioHost& host) {
  AudioDevice device;
  device.pcm_name = "default";
  device.description = "Default Audio Device";
  device.direction = DeviceDirection::DefaultOnly;
  device.context = host.context;
  return device;
}

std::optional<std::string> audio_device_name(const AudioDevice& device) {
  if (!device.description || device.description->empty()) return device.pcm_name;
  auto line = device.description->substr(0, device.description->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kelvra::alsa
