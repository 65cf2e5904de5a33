// What the pieces of the stream layer share, and no other part of the library includes: the state of
// an open stream, the open of its PCM, the stream clock and the worker bodies. The public interface
// stays alsa/stream.hpp.
#pragma once

#include <alsa/asoundlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alsa/handles.hpp"
#include "alsa/probe.hpp"
#include "alsa/stream.hpp"

namespace kelvra::alsa {

struct AudioStreamState {
  // Declared first so it goes last: ALSA's configuration must outlive the PCM opened from it.
  ContextHandle context;
  PcmHandle pcm;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t period_frames = 0;
  size_t period_samples = 0;
  unsigned poll_descriptor_count = 0;
  std::vector<float> period_silence;
  std::atomic<bool> stopping{false};
  // Only for PCMs whose status carries no timestamps: callback times count from here.
  std::optional<timespec> start_time;
};

using OpenFailure = std::unexpected<AudioStreamOpenError>;

inline OpenFailure open_backend(std::string description) {
  return OpenFailure(AudioStreamOpenError(stream_open_error::Backend{std::move(description)}));
}

// Opens the PCM non-blocking and configures it for the direction: hardware and software parameters,
// prepared, and for capture started. The state's `stopping` is clear.
std::expected<std::shared_ptr<AudioStreamState>, AudioStreamOpenError> open_stream_state(const AudioDevice& device,
                                                                                         const StreamParams& params,
                                                                                         StreamDirection direction);

timespec monotonic_now();

// The callback time and the device time (capture or playback) of one period; the error is the
// description of a Backend error.
std::expected<std::pair<StreamTimestamp, StreamTimestamp>, std::string> period_times(const AudioStreamState& state,
                                                                                     snd_pcm_status_t* status,
                                                                                     snd_pcm_sframes_t delay,
                                                                                     StreamDirection direction);

// The body of a stream's worker thread, made with the stream's callbacks before the stream exists and
// run once with the stream's state and the wake pipe's read end. It owns the callbacks and, as it
// ends, releases its state reference first and then the callbacks.
using StreamWorker = std::move_only_function<void(std::shared_ptr<AudioStreamState>, int wake_read_fd)>;

StreamWorker capture_stream_worker(InputDataCallback data, StreamErrorCallback error);
StreamWorker playback_stream_worker(OutputFillCallback fill, StreamErrorCallback error);

}  // namespace kelvra::alsa
