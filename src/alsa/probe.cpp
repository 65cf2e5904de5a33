// The default-format probe. It only tests the PCM's unrestricted hardware space: nothing is
// installed, so the device is left exactly as it was found.
#include "alsa/probe.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "alsa/handles.hpp"
#include "alsa/stream_errors.hpp"

namespace kelvra::alsa {

namespace {

// Ties an ALSA format to its byte-order-free class, so each accepted format in kFormats is
// reported as one class.
struct FormatProbe {
  snd_pcm_format_t format;
  SampleFormatClass format_class;
};

// Both byte orders of a class are tried; the class counts once, where it was first accepted.
constexpr std::array<FormatProbe, 23> kFormats = {{
    {SND_PCM_FORMAT_S8, SampleFormatClass::S8},
    {SND_PCM_FORMAT_U8, SampleFormatClass::U8},
    {SND_PCM_FORMAT_S16_LE, SampleFormatClass::S16},
    {SND_PCM_FORMAT_S16_BE, SampleFormatClass::S16},
    {SND_PCM_FORMAT_U16_LE, SampleFormatClass::U16},
    {SND_PCM_FORMAT_U16_BE, SampleFormatClass::U16},
    {SND_PCM_FORMAT_S24_LE, SampleFormatClass::S24},
    {SND_PCM_FORMAT_S24_BE, SampleFormatClass::S24},
    {SND_PCM_FORMAT_U24_LE, SampleFormatClass::U24},
    {SND_PCM_FORMAT_U24_BE, SampleFormatClass::U24},
    {SND_PCM_FORMAT_S32_LE, SampleFormatClass::S32},
    {SND_PCM_FORMAT_S32_BE, SampleFormatClass::S32},
    {SND_PCM_FORMAT_U32_LE, SampleFormatClass::U32},
    {SND_PCM_FORMAT_U32_BE, SampleFormatClass::U32},
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormatClass::F32},
    {SND_PCM_FORMAT_FLOAT_BE, SampleFormatClass::F32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormatClass::F64},
    {SND_PCM_FORMAT_FLOAT64_BE, SampleFormatClass::F64},
    {SND_PCM_FORMAT_DSD_U8, SampleFormatClass::DsdU8},
    {SND_PCM_FORMAT_DSD_U16_LE, SampleFormatClass::DsdU16},
    {SND_PCM_FORMAT_DSD_U16_BE, SampleFormatClass::DsdU16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormatClass::DsdU32},
    {SND_PCM_FORMAT_DSD_U32_BE, SampleFormatClass::DsdU32},
}};

// Tried one by one only when the device's rate space does not look continuous.
constexpr std::array<unsigned, 21> kStandardRates = {
    5512,  8000,  11025, 12000,  16000,  22050,  24000,  32000,   44100,   48000,  64000,
    88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000, 1411200, 1536000,
};

// Caps the channel test loop: a device reporting 1 to 256 channels has only 1 to 32 tested.
constexpr unsigned kMaxProbedChannels = 32;
// Chosen over a range's maximum whenever the winning range holds it.
constexpr unsigned kPreferredRate = 44100;

struct RateRange {
  unsigned min;
  unsigned max;
  bool contains_preferred() const { return min <= kPreferredRate && kPreferredRate <= max; }
};

// One format class, channel count and rate range combination scored by rank().
struct Candidate {
  SampleFormatClass format_class;
  unsigned channels;
  RateRange rates;
};

// Best to worst; every class not named ranks below these, all alike.
int class_rank(SampleFormatClass format_class) {
  switch (format_class) {
    case SampleFormatClass::F32: return 7;
    case SampleFormatClass::S32: return 6;
    case SampleFormatClass::U32: return 5;
    case SampleFormatClass::S24: return 4;
    case SampleFormatClass::U24: return 3;
    case SampleFormatClass::S16: return 2;
    case SampleFormatClass::U16: return 1;
    // S8, U8, F64 and the DSD classes all land here, so among them the generation order with ">="
    // decides.
    default: return 0;
  }
}

// Two channels first, then mono, then more channels before fewer; then the format class; then a
// range holding 44100; then the higher maximum rate.
auto rank(const Candidate& c) {
  // Tuples compare element by element: 2 channels gives (true, false, 2, ...) and beats 8 channels
  // of F32, (false, false, 8, ...), before the format is looked at; mono's (false, true, 1) beats
  // any larger count.
  return std::make_tuple(c.channels == 2, c.channels == 1, c.channels, class_rank(c.format_class),
                         c.rates.contains_preferred(), c.rates.max);
}

// snd_pcm_uframes_t can be wider than 32 bits, so 0 becomes 1 and anything above 4294967295
// becomes 4294967295.
uint32_t clamp_frames(snd_pcm_uframes_t frames) {
  if (frames < 1) return 1;
  if (frames > 4294967295u) return 4294967295u;
  return static_cast<uint32_t>(frames);
}

// Wraps an ALSA error code in the layer's text for the named call.
std::unexpected<std::string> failed(const char* function, int err) {
  return std::unexpected(alsa_call_text(function, err));
}

}  // namespace

// Each early return closes the PCM and frees the parameter set through their owners.
std::expected<StreamFormat, std::string> probe_default_stream_format(const std::string& pcm_name,
                                                                     StreamDirection direction) {
  PcmHandle pcm;
  int err = open_pcm(pcm, pcm_name, direction);
  if (err < 0) return failed("snd_pcm_open", err);

  HwParams params;
  if ((err = allocate_into(params, snd_pcm_hw_params_malloc)) < 0) return failed("snd_pcm_hw_params_malloc", err);
  // Fills params with the PCM's full configuration space; the test calls below only query it.
  if ((err = snd_pcm_hw_params_any(pcm.get(), params.get())) < 0) return failed("snd_pcm_hw_params_any", err);

  std::vector<SampleFormatClass> classes;
  for (const auto& probe : kFormats) {
    // A zero result means the format is accepted; classes keeps kFormats order, which later
    // decides ties.
    if (snd_pcm_hw_params_test_format(pcm.get(), params.get(), probe.format) != 0) continue;
    if (std::find(classes.begin(), classes.end(), probe.format_class) == classes.end()) {
      classes.push_back(probe.format_class);
    }
  }

  unsigned rate_min = 0, rate_max = 0;
  if ((err = snd_pcm_hw_params_get_rate_min(params.get(), &rate_min, nullptr)) < 0)
    return failed("snd_pcm_hw_params_get_rate_min", err);
  if ((err = snd_pcm_hw_params_get_rate_max(params.get(), &rate_max, nullptr)) < 0)
    return failed("snd_pcm_hw_params_get_rate_max", err);
  std::vector<RateRange> ranges;
  // A device that also takes min + 1 is taken as continuous; otherwise only the standard rates it
  // accepts are offered, each as a range of its own.
  if (rate_min == rate_max || snd_pcm_hw_params_test_rate(pcm.get(), params.get(), rate_min + 1, 0) == 0) {
    ranges.push_back({rate_min, rate_max});
  } else {
    for (unsigned rate : kStandardRates) {
      if (snd_pcm_hw_params_test_rate(pcm.get(), params.get(), rate, 0) == 0) ranges.push_back({rate, rate});
    }
    // When no listed rate passes, the device's own min and max are kept so a candidate can still
    // be formed.
    if (ranges.empty()) ranges.push_back({rate_min, rate_max});
  }

  unsigned channels_min = 0, channels_max = 0;
  if ((err = snd_pcm_hw_params_get_channels_min(params.get(), &channels_min)) < 0)
    return failed("snd_pcm_hw_params_get_channels_min", err);
  if ((err = snd_pcm_hw_params_get_channels_max(params.get(), &channels_max)) < 0)
    return failed("snd_pcm_hw_params_get_channels_max", err);
  std::vector<unsigned> channel_counts;
  // If channels_min is above 32 the loop never runs, channel_counts stays empty, and the probe
  // fails below.
  for (unsigned c = channels_min; c <= std::min(channels_max, kMaxProbedChannels); ++c) {
    if (snd_pcm_hw_params_test_channels(pcm.get(), params.get(), c) == 0) channel_counts.push_back(c);
  }

  StreamFormat result;
  snd_pcm_uframes_t frames = 0;
  // Either lookup may fail; the field then keeps its StreamFormat default of 1 or 4294967295.
  if (snd_pcm_hw_params_get_buffer_size_min(params.get(), &frames) == 0) result.buffer_size_min = clamp_frames(frames);
  if (snd_pcm_hw_params_get_buffer_size_max(params.get(), &frames) == 0) result.buffer_size_max = clamp_frames(frames);

  std::optional<Candidate> best;
  // Every class, channel count and range is scored; ranges is never empty, so only an empty
  // classes or channel_counts leaves best unset.
  for (SampleFormatClass format_class : classes) {
    for (unsigned channels : channel_counts) {
      for (const RateRange& range : ranges) {
        Candidate candidate{format_class, channels, range};
        // ">=": among equals the one generated last wins.
        if (!best || rank(candidate) >= rank(*best)) best = candidate;
      }
    }
  }
  if (!best) return std::unexpected(std::string("no supported stream configuration"));

  // Channel counts never exceed 32 here, so the narrowing cast keeps the value.
  result.channels = static_cast<uint16_t>(best->channels);
  // Example: a winning range of 8000 to 192000 yields 44100; a single-rate range of 48000 yields
  // 48000.
  result.sample_rate = best->rates.contains_preferred() ? kPreferredRate : best->rates.max;
  result.format_class = best->format_class;
  return result;
}

}  // namespace kelvra::alsa
