// The AudioStream handle: the open that both directions share (the PCM, then the wake pipe, then the
// worker), play, and release, which stops and joins the worker before the PCM can close.
#include "alsa/stream.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "alsa/stream_state.hpp"

namespace kelvra::alsa {

// The two open functions differ only in the worker they start.
struct StreamOpener {
  static std::expected<AudioStream, AudioStreamOpenError> open(const AudioDevice& device, const StreamParams& params,
                                                               StreamDirection direction, StreamWorker worker) {
    auto state = open_stream_state(device, params, direction);
    if (!state) return std::unexpected(state.error());
    int pipe_fds[2] = {-1, -1};
    // Close-on-exec: a child process that the host spawns must not inherit a stream's pipe.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return open_backend(std::string(kWakePipeText) + ": " + std::strerror(errno));
    // Only the worker reads, and only after poll said so or after a stop was asked.
    fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    AudioStream stream;
    const bool started = Thread::start(stream.worker_, [worker = std::move(worker), state = *state,
                                                        wake_read_fd = pipe_fds[0]]() mutable {
      worker(std::move(state), wake_read_fd);
    });
    if (!started) {
      // The body, and with it the callbacks, was released by the failed start.
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return open_backend(std::string(kWorkerThreadText));
    }
    stream.state_ = std::move(*state);
    stream.wake_fd_ = pipe_fds[1];
    stream.wake_read_fd_ = pipe_fds[0];
    return stream;
  }
};

AudioStream::AudioStream(AudioStream&& other) noexcept
    : state_(std::move(other.state_)),
      worker_(std::move(other.worker_)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      wake_read_fd_(std::exchange(other.wake_read_fd_, -1)) {}

AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    worker_ = std::move(other.worker_);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    wake_read_fd_ = std::exchange(other.wake_read_fd_, -1);
  }
  return *this;
}

AudioStream::~AudioStream() { release(); }

uint32_t AudioStream::period_frames() const { return state_ ? state_->period_frames : 0; }

void AudioStream::release() {
  if (state_) {
    state_->stopping.store(true, std::memory_order_relaxed);
    if (wake_fd_ >= 0) {
      const uint64_t value = 1;
      while (write(wake_fd_, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    worker_.join();
    state_.reset();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (wake_read_fd_ >= 0) close(wake_read_fd_);
  wake_fd_ = -1;
  wake_read_fd_ = -1;
}

std::expected<AudioStream, AudioStreamOpenError> open_input_stream(const AudioDevice& device,
                                                                   const StreamParams& params,
                                                                   InputDataCallback data_callback,
                                                                   StreamErrorCallback error_callback) {
  return StreamOpener::open(device, params, StreamDirection::Capture,
                            capture_stream_worker(std::move(data_callback), std::move(error_callback)));
}

std::expected<AudioStream, AudioStreamOpenError> open_output_stream(const AudioDevice& device,
                                                                    const StreamParams& params,
                                                                    OutputFillCallback fill_callback,
                                                                    StreamErrorCallback error_callback) {
  return StreamOpener::open(device, params, StreamDirection::Playback,
                            playback_stream_worker(std::move(fill_callback), std::move(error_callback)));
}

void play_audio_stream(AudioStream& stream) {
  if (!stream.state_) return;
  snd_pcm_pause(stream.state_->pcm.get(), 0);
}

void release_audio_stream(AudioStream&& stream) { stream.release(); }

}  // namespace kelvra::alsa
