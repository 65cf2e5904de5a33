// Open streams of our ALSA stream layer. Each open stream runs one worker thread (2 MiB stack) that
// waits in poll, without a time limit, on the PCM's descriptors and a wake pipe of its own, and calls
// the system's callbacks once per device period. Releasing a stream sets its stopping flag, writes one
// 8-byte value into the wake pipe and joins the worker.
//
// Errors never end a worker; each goes to the error callback, except that an error already reported
// since the stream's last good period (a period read and handed on, or written whole) is not
// reported again: a fault that lasts is reported once, a different one still gets its own report.
// After a failure that would otherwise be met again at once (a device in error, a write that keeps
// failing) the worker waits on the wake pipe alone before it tries again: 1 ms at first, doubling
// up to one period (at most a second), back to 1 ms after a good period. So a fault that passes
// costs no audio, one that lasts neither spins nor floods, and a release still ends the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alsa/host.hpp"
#include "alsa/stream_errors.hpp"
#include "thread.hpp"

namespace kelvra::alsa {

// Fixed descriptions of Backend errors that no ALSA call names.
inline constexpr std::string_view kPollErrorText = "poll() of the PCM's descriptors returned POLLERR";
inline constexpr std::string_view kNullBufferText = "initialization resulted in a null buffer";
inline constexpr std::string_view kNoPollDescriptorsText = "poll descriptor count for stream was 0";
inline constexpr std::string_view kNoFloatFormatText =
    "Sample format 'f32' is not supported by hardware in any endianness";
inline constexpr std::string_view kTimestampOrderText = "the PCM's timestamp is earlier than its trigger timestamp";
inline constexpr std::string_view kTimestampRangeText = "a stream timestamp is outside the representable range";
inline constexpr std::string_view kWakePipeText = "could not create the stream's wake pipe";
inline constexpr std::string_view kWorkerThreadText = "could not start the stream's worker thread";

// "unexpected number of frames written: expected {expected}, result {written} (this should never happen)"
std::string short_write_text(uint64_t expected, int64_t written);

struct StreamParams {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // A fixed period request of n frames (capture: framesPerBuffer), or the device's default period.
  std::optional<uint32_t> fixed_period_frames;
};

// Timing handed to the callbacks with each period; the system's callbacks do not use it.
struct StreamTimestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};
struct InputCallbackInfo {
  StreamTimestamp callback;
  StreamTimestamp capture;
};
struct OutputCallbackInfo {
  StreamTimestamp callback;
  StreamTimestamp playback;
};

// Called on the stream's worker, one call at a time; owned by the stream and released when its
// worker ends. Interleaved native 32-bit floats, period_frames x channels of them (fewer only if a
// read ever came up short: only samples actually read are passed on).
using InputDataCallback = std::move_only_function<void(std::span<const float>, const InputCallbackInfo&)>;
// The buffer arrives filled with silence; the callback writes every sample of it.
using OutputFillCallback = std::move_only_function<void(std::span<float>, const OutputCallbackInfo&)>;
using StreamErrorCallback = std::move_only_function<void(const AudioStreamError&)>;

// The shared part of an open stream (PCM handle, period, stopping flag, ...); the stream and its
// worker each hold a reference, and the PCM is closed with the last one.
struct AudioStreamState;

// One open stream, owned by one session. Move-only; destroying it releases it as
// release_audio_stream does.
class AudioStream {
 public:
  AudioStream() = default;
  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;
  ~AudioStream();

  bool is_open() const { return state_ != nullptr; }
  // The period the device granted, in frames; 0 for a stream that is not open.
  uint32_t period_frames() const;

 private:
  // The open that both directions share.
  friend struct StreamOpener;
  friend void play_audio_stream(AudioStream& stream);
  friend void release_audio_stream(AudioStream&& stream);
  void release();

  std::shared_ptr<AudioStreamState> state_;
  Thread worker_;
  // The wake pipe's write end. The read end, which only the worker reads, is closed here too, after
  // the join: were the worker to close it as it ends, the stop request's write could find the pipe
  // without a reader (EPIPE, and SIGPIPE where the host has not ignored it).
  int wake_fd_ = -1;
  int wake_read_fd_ = -1;
};

std::expected<AudioStream, AudioStreamOpenError> open_input_stream(const AudioDevice& device,
                                                                   const StreamParams& params,
                                                                   InputDataCallback data_callback,
                                                                   StreamErrorCallback error_callback);
std::expected<AudioStream, AudioStreamOpenError> open_output_stream(const AudioDevice& device,
                                                                    const StreamParams& params,
                                                                    OutputFillCallback fill_callback,
                                                                    StreamErrorCallback error_callback);

// Resumes the PCM (snd_pcm_pause 0); the result is ignored.
void play_audio_stream(AudioStream& stream);

// Wakes and joins the worker, then closes the PCM. Blocks until the worker has ended.
void release_audio_stream(AudioStream&& stream);

}  // namespace kelvra::alsa
