// Placeholder until the stream workers land: every open fails as a device that is not there.
#include "alsa/stream.hpp"

namespace kelvra::alsa {

struct AudioStreamState {
  uint32_t period_frames = 0;
};

AudioStream::AudioStream(AudioStream&&) noexcept = default;
AudioStream& AudioStream::operator=(AudioStream&&) noexcept = default;
AudioStream::~AudioStream() { release(); }
uint32_t AudioStream::period_frames() const { return state_ ? state_->period_frames : 0; }
void AudioStream::release() { state_.reset(); }

std::expected<AudioStream, AudioStreamOpenError> open_input_stream(const AudioDevice&, const StreamParams&,
                                                                   InputDataCallback, StreamErrorCallback) {
  return std::unexpected(AudioStreamOpenError(stream_open_error::DeviceUnavailable{}));
}

std::expected<AudioStream, AudioStreamOpenError> open_output_stream(const AudioDevice&, const StreamParams&,
                                                                    OutputFillCallback, StreamErrorCallback) {
  return std::unexpected(AudioStreamOpenError(stream_open_error::DeviceUnavailable{}));
}

void play_audio_stream(AudioStream&) {}

void release_audio_stream(AudioStream&& stream) { stream.release(); }

}  // namespace kelvra::alsa
