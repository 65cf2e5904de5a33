// Owners of everything the ALSA layer allocates from ALSA: PCM handles and their parameter and status
// sets for the probe and the streams, and the control handles, info sets, name hints and texts of the
// device walk. Each owner frees with the one ALSA function that matches its allocation, and every
// allocation goes straight into its owner.
#pragma once

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <type_traits>

#include "alsa/probe.hpp"

namespace kelvra::alsa {

template <typename T, auto Free>
struct AlsaFree {
  void operator()(T* object) const { Free(object); }
};
template <typename T, auto Free>
using AlsaOwner = std::unique_ptr<T, AlsaFree<T, Free>>;

using PcmHandle = AlsaOwner<snd_pcm_t, snd_pcm_close>;
using HwParams = AlsaOwner<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;
using SwParams = AlsaOwner<snd_pcm_sw_params_t, snd_pcm_sw_params_free>;
using Status = AlsaOwner<snd_pcm_status_t, snd_pcm_status_free>;
using CtlHandle = AlsaOwner<snd_ctl_t, snd_ctl_close>;
using CardInfo = AlsaOwner<snd_ctl_card_info_t, snd_ctl_card_info_free>;
using PcmInfo = AlsaOwner<snd_pcm_info_t, snd_pcm_info_free>;
// The array that snd_device_name_hint fills.
using NameHints = AlsaOwner<void*, snd_device_name_free_hint>;
// A text that ALSA allocated with malloc for its caller (snd_device_name_get_hint).
using AlsaText = AlsaOwner<char, ::free>;

// Makes an object with the ALSA function that allocates or opens it (its first parameter is where the
// new object goes) and hands it to `owner`. ALSA's result: negative on failure, `owner` then empty.
template <typename T, auto Free, typename... Args>
int allocate_into(AlsaOwner<T, Free>& owner, int (*allocate)(T**, Args...), std::type_identity_t<Args>... args) {
  T* raw = nullptr;
  const int err = allocate(&raw, args...);
  owner.reset(err < 0 ? nullptr : raw);
  return err;
}

// Opens a PCM by name, non-blocking, so that a device another process holds fails at once instead of
// being waited for.
inline int open_pcm(PcmHandle& pcm, const std::string& name, StreamDirection direction) {
  const snd_pcm_stream_t stream =
      direction == StreamDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  return allocate_into(pcm, snd_pcm_open, name.c_str(), stream, SND_PCM_NONBLOCK);
}

}  // namespace kelvra::alsa
