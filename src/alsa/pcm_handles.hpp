// Owners of the ALSA PCM handles that the probe and the stream layer allocate.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>

namespace kelvra::alsa {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsDeleter {
  void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};
struct StatusDeleter {
  void operator()(snd_pcm_status_t* status) const { snd_pcm_status_free(status); }
};

using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsDeleter>;
using Status = std::unique_ptr<snd_pcm_status_t, StatusDeleter>;

}  // namespace kelvra::alsa
