// Our ALSA stream layer: host, device records and enumeration. Every function may be called from
// any thread and from several threads at once; each call works on ALSA handles of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace kelvra::alsa {

// Keeps ALSA's global configuration loaded: the first live context calls snd_config_update, the
// release of the last one calls snd_config_update_free_global.
class AlsaContext;
using ContextHandle = std::shared_ptr<AlsaContext>;

enum class DeviceDirection : uint8_t {
  Input = 0,
  Output = 1,
  Both = 2,
  // Only the record of default_audio_device carries this: it belongs to neither device list.
  DefaultOnly = 3,
};

// One ALSA PCM. Unique owner: moved from a list into a configuration, never copied.
struct AudioDevice {
  std::string pcm_name;
  std::optional<std::string> description;
  DeviceDirection direction = DeviceDirection::Both;
  ContextHandle context;

  AudioDevice() = default;
  AudioDevice(AudioDevice&&) noexcept = default;
  AudioDevice& operator=(AudioDevice&&) noexcept = default;
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;
};

struct AudioHost {
  ContextHandle context;
};

// The host, holding a context reference. Fails (GenericFailure) when ALSA's configuration cannot
// be loaded.
std::expected<AudioHost, AudioError> default_audio_host();

// "alsa": device identifiers are "alsa:" + PCM name.
std::string_view audio_host_id();

// Name hints first, then the hardware PCMs of every card. The error is the layer's description of
// an enumeration failure (ALSA's own walk never produces one: it skips what it cannot read).
std::expected<std::vector<AudioDevice>, std::string> enumerate_audio_devices(const AudioHost& host);

// PCM "default", description "Default Audio Device", direction DefaultOnly.
std::optional<AudioDevice> default_audio_device(const AudioHost& host);

// First line of the description (a CR before its LF removed); the PCM name when there is no
// description or it is empty.
std::optional<std::string> audio_device_name(const AudioDevice& device);

}  // namespace kelvra::alsa
