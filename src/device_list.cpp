/*
 * Builds the device lists shown to callers. It enumerates the host's devices and keeps those of
 * one direction. Each one then gets a display name and its probed default format, and finally a
 * number, an id and a default flag. Every call makes a new host and enumeration, so indices stay
 * valid only while the system's device set is unchanged.
 */
#include "device_list.hpp"

#include <utility>

#include "alsa/stream_errors.hpp"

namespace kelvra {

namespace {

std::expected<std::vector<alsa::AudioDevice>, AudioError> filtered_devices(const alsa::AudioHost& host,
                                                                          alsa::DeviceDirection wanted) {
  auto all = alsa::enumerate_audio_devices(host);
  if (!all) {
    return std::unexpected(AudioError(audio_error::DeviceEnumerationFailed{alsa::backend_error_text(all.error())}));
  }
  std::vector<alsa::AudioDevice> kept;
  for (auto& device : *all) {
    // A device of both directions appears in the input list and the output list; kept devices stay
    // in enumeration order.
    if (device.direction == wanted || device.direction == alsa::DeviceDirection::Both) {
      kept.push_back(std::move(device));
    }
  }
  return kept;
}

}  // namespace

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_input_devices(const alsa::AudioHost& host) {
  return filtered_devices(host, alsa::DeviceDirection::Input);
}

std::expected<std::vector<alsa::AudioDevice>, AudioError> list_output_devices(const alsa::AudioHost& host) {
  return filtered_devices(host, alsa::DeviceDirection::Output);
}

std::vector<DeviceInfo> build_device_infos(std::vector<DeviceEntry> entries, std::optional<std::string> default_id) {
  std::vector<DeviceInfo> infos;
  infos.reserve(entries.size());
  const std::string prefix = std::string(alsa::audio_host_id()) + ":";
  for (size_t i = 0; i < entries.size(); ++i) {
    DeviceEntry& entry = entries[i];
    DeviceInfo info;
    // The index is the position in the filtered list, the same position a numeric selector picks
    // when the enumeration has not changed in between.
    info.index = i;
    // Without a PCM name the id stays empty and the entry is never marked default.
    if (entry.pcm_name) {
      info.id = prefix + *entry.pcm_name;
      // Byte for byte: "Default" or "default:CARD=x" are other PCMs and are not marked.
      info.is_default = default_id && *default_id == *entry.pcm_name;
    }
    info.name = std::move(entry.name);
    info.channels = entry.channels;
    info.default_sample_rate = entry.sample_rate;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::expected<std::vector<DeviceInfo>, AudioError> list_device_infos(alsa::StreamDirection direction) {
  auto host = alsa::default_audio_host();
  if (!host) return std::unexpected(std::move(host.error()));

  std::optional<std::string> default_id;
  // A missing default device is not an error: default_id stays empty and no entry is marked.
  if (auto device = alsa::default_audio_device(*host)) default_id = device->pcm_name;

  auto devices = direction == alsa::StreamDirection::Capture ? list_input_devices(*host) : list_output_devices(*host);
  if (!devices) return std::unexpected(std::move(devices.error()));

  std::vector<DeviceEntry> entries;
  entries.reserve(devices->size());
  for (size_t i = 0; i < devices->size(); ++i) {
    // Taken out of the list so that the device (and its context reference) goes as soon as its
    // entry is made, not when the whole list does.
    alsa::AudioDevice device = std::move((*devices)[i]);
    DeviceEntry entry;
    entry.pcm_name = device.pcm_name;
    // The fallback name counts positions from zero, so the third device without a name becomes
    // "Unknown Device 2".
    entry.name = alsa::audio_device_name(device).value_or("Unknown Device " + std::to_string(i));
    if (auto format = alsa::probe_default_stream_format(device.pcm_name, direction)) {
      entry.channels = format->channels;
      entry.sample_rate = format->sample_rate;
    }
    entries.push_back(std::move(entry));
  }
  devices->clear();
  return build_device_infos(std::move(entries), std::move(default_id));
}

}  // namespace kelvra
