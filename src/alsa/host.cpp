// The ALSA host: one shared context that keeps ALSA's global configuration loaded, and the device
// list built from ALSA's name hints and the hardware PCMs of every card.
#include "alsa/host.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "alsa/handles.hpp"
#include "alsa/hardware.hpp"
#include "alsa/stream_errors.hpp"

namespace kelvra::alsa {

namespace {

// Guards the number of live contexts and the weak handle on the current one. The count, not the
// weak handle, decides when ALSA's configuration is loaded and freed: a context whose last handle
// is going away may still be waiting here in its destructor while a new one is being made, and the
// new one must neither load the configuration twice nor have it freed underneath it.
std::mutex g_context_mutex;
size_t g_live_contexts = 0;
std::weak_ptr<AlsaContext> g_current_context;

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> hint_field(void* hint, const char* id) {
  AlsaText text(snd_device_name_get_hint(hint, id));
  return utf8_or_none(text.get());
}

void append_hinted_devices(std::vector<AudioDevice>& devices, const ContextHandle& context) {
  void** raw = nullptr;
  // A failing hint walk leaves the list without hints; the cards are still walked.
  if (snd_device_name_hint(-1, "pcm", &raw) < 0 || raw == nullptr) return;
  NameHints hints(raw);
  for (void** hint = raw; *hint != nullptr; ++hint) {
    auto name = hint_field(*hint, "NAME");
    if (!name) continue;
    AudioDevice device;
    device.pcm_name = std::move(*name);
    device.description = hint_field(*hint, "DESC");
    const auto ioid = hint_field(*hint, "IOID");
    if (ioid == "Input") {
      device.direction = DeviceDirection::Input;
    } else if (ioid == "Output") {
      device.direction = DeviceDirection::Output;
    } else {
      device.direction = DeviceDirection::Both;
    }
    device.context = context;
    devices.push_back(std::move(device));
  }
}

PcmInfoAnswer ask_pcm_info(snd_ctl_t* ctl, snd_pcm_info_t* info, int device, snd_pcm_stream_t stream) {
  snd_pcm_info_set_device(info, static_cast<unsigned>(device));
  snd_pcm_info_set_subdevice(info, 0);
  snd_pcm_info_set_stream(info, stream);
  PcmInfoAnswer answer;
  if (snd_ctl_pcm_info(ctl, info) < 0) return answer;
  answer.answered = true;
  answer.name = utf8_or_none(snd_pcm_info_get_name(info));
  return answer;
}

void append_card_devices(std::vector<AudioDevice>& devices, const std::vector<std::string>& hinted_names,
                         const ContextHandle& context) {
  CardInfo card_info;
  PcmInfo pcm_info;
  if (allocate_into(card_info, snd_ctl_card_info_malloc) < 0 || allocate_into(pcm_info, snd_pcm_info_malloc) < 0) return;

  int card = -1;
  // An error from snd_card_next ends the walk with the devices found so far.
  while (snd_card_next(&card) == 0 && card >= 0) {
    const std::string ctl_name = "hw:" + std::to_string(card);
    CtlHandle ctl;
    if (allocate_into(ctl, snd_ctl_open, ctl_name.c_str(), 0) < 0) continue;

    HardwarePcm pcm;
    pcm.card = card;
    if (snd_ctl_card_info(ctl.get(), card_info.get()) >= 0) {
      pcm.card_name = utf8_or_none(snd_ctl_card_info_get_name(card_info.get()));
    }
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl.get(), &device) == 0 && device >= 0) {
      pcm.device = device;
      pcm.playback = ask_pcm_info(ctl.get(), pcm_info.get(), device, SND_PCM_STREAM_PLAYBACK);
      pcm.capture = ask_pcm_info(ctl.get(), pcm_info.get(), device, SND_PCM_STREAM_CAPTURE);
      append_hardware_devices(devices, hinted_names, pcm, context);
    }
  }
}

}  // namespace

class AlsaContext {
 public:
  AlsaContext() = default;
  AlsaContext(const AlsaContext&) = delete;
  AlsaContext& operator=(const AlsaContext&) = delete;

  ~AlsaContext() {
    std::lock_guard lock(g_context_mutex);
    if (--g_live_contexts == 0) snd_config_update_free_global();
  }

  // The current context, or a new one; the first live context loads ALSA's configuration.
  static std::expected<ContextHandle, AudioError> acquire() {
    std::lock_guard lock(g_context_mutex);
    if (auto current = g_current_context.lock()) return current;
    if (g_live_contexts == 0) {
      const int err = snd_config_update();
      if (err < 0) {
        return std::unexpected(
            AudioError(audio_error::DeviceEnumerationFailed{backend_error_text(alsa_call_text("snd_config_update", err))}));
      }
    }
    // Counted before the handle exists, so the destructor's decrement always has its increment.
    ++g_live_contexts;
    ContextHandle context(new AlsaContext());
    g_current_context = context;
    return context;
  }
};

void append_hardware_devices(std::vector<AudioDevice>& devices, const std::vector<std::string>& hinted_names,
                             const HardwarePcm& pcm, const ContextHandle& context) {
  if (!pcm.playback.answered && !pcm.capture.answered) return;
  DeviceDirection direction = DeviceDirection::Both;
  if (!pcm.capture.answered) direction = DeviceDirection::Output;
  if (!pcm.playback.answered) direction = DeviceDirection::Input;

  const PcmInfoAnswer& named = pcm.playback.answered ? pcm.playback : pcm.capture;
  const std::string info_name = named.name ? *named.name : "Device " + std::to_string(pcm.device);
  const std::string label = pcm.card_name ? *pcm.card_name + ", " + info_name : info_name;
  const std::string suffix = ",DEV=" + std::to_string(pcm.device);
  const std::string card = "CARD=" + std::to_string(pcm.card);

  const struct {
    std::string pcm_name;
    const char* detail;
  } entries[] = {
      {"hw:" + card + suffix, "Direct hardware device without any conversions"},
      {"plughw:" + card + suffix, "Hardware device with all software conversions"},
  };
  for (const auto& entry : entries) {
    if (std::find(hinted_names.begin(), hinted_names.end(), entry.pcm_name) != hinted_names.end()) continue;
    AudioDevice device;
    device.pcm_name = entry.pcm_name;
    device.description = label + "\n" + entry.detail;
    device.direction = direction;
    device.context = context;
    devices.push_back(std::move(device));
  }
}

std::expected<AudioHost, AudioError> default_audio_host() {
  auto context = AlsaContext::acquire();
  if (!context) return std::unexpected(std::move(context.error()));
  return AudioHost{std::move(*context)};
}

std::string_view audio_host_id() { return "alsa"; }

std::expected<std::vector<AudioDevice>, std::string> enumerate_audio_devices(const AudioHost& host) {
  std::vector<AudioDevice> devices;
  append_hinted_devices(devices, host.context);
  std::vector<std::string> hinted_names;
  hinted_names.reserve(devices.size());
  for (const auto& device : devices) hinted_names.push_back(device.pcm_name);
  append_card_devices(devices, hinted_names, host.context);
  return devices;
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
  const std::string& text = *device.description;
  const size_t line_feed = text.find('\n');
  if (line_feed == std::string::npos) return text;
  size_t end = line_feed;
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

}  // namespace kelvra::alsa
