#include "speaker.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "output_registry.hpp"
#include "pcm.hpp"

namespace kelvra {

namespace {

void report_output_out_of_memory() noexcept {
  std::fwrite(kOutputOutOfMemoryLine, 1, sizeof kOutputOutOfMemoryLine - 1, stderr);
  std::fflush(stderr);
}

}  // namespace

OutputBridgeState new_output_bridge_state(OutputSetup setup) {
  OutputBridgeState state;
  state.config = std::move(setup.config);
  state.format = setup.format;
  return state;
}

void drop_output_bridge_state(OutputBridgeState state) {
  { OutputConfig config = std::move(state.config); }
  // As in stop(): a drain or write still waiting on a pool thread must end, or it would wait for a
  // flag that nothing clears any more.
  end_output_waits(state);
  if (state.session) output_registry().forget(state.session->queue);
  state.session.reset();
  state.writer.reset();
}

void end_output_waits(const OutputBridgeState& state) {
  if (state.session) end_output_waits(state.session->queue);
}

OutputChannel new_output_channel() {
  auto ends = make_output_queue(kOutputQueueCapacity);
  auto playing = new_shared_flag(true);
  auto requested = new_drain_counter();
  auto done = new_drain_counter();
  OutputChannel channel;
  channel.fill.receiver = std::move(ends.receiver);
  channel.fill.playing = playing;
  channel.fill.drain_done = done;
  channel.writer = OutputWriter{std::move(ends.sender), std::move(playing), std::move(requested), std::move(done)};
  return channel;
}

std::expected<void, AudioError> ensure_output_session(OutputBridgeState& state) {
  if (state.session) return {};
  OutputChannel channel = new_output_channel();
  OutputErrorState error_state{channel.writer.playing, channel.writer.sender};

  alsa::StreamParams params;
  params.sample_rate = state.config.sample_rate;
  params.channels = state.config.channels;
  // No fixed period: the device picks its own, and the stream layer asks for two of them.
  params.fixed_period_frames = std::nullopt;

  auto opened = alsa::open_output_stream(
      state.config.device, params,
      [fill = std::move(channel.fill)](std::span<float> period, const alsa::OutputCallbackInfo&) mutable {
        run_output_fill(fill, period);
      },
      [error_state = std::move(error_state)](const alsa::AudioStreamError& error) {
        run_output_error(error_state, error);
      });
  // On failure the stream layer has already released both callbacks, the fill state with the
  // queue's receiving end among them; the writer goes with `channel`.
  if (!opened) return std::unexpected(AudioError(audio_error::StreamOpenFailed{opened.error().message()}));

  alsa::play_audio_stream(*opened);

  auto slot = std::make_unique<OutputStreamSlot>();
  slot->stream.emplace(std::move(*opened));
  state.writer = channel.writer;
  state.session.emplace(OutputSession{std::move(channel.writer), std::move(slot)});
  // The caller is the JavaScript thread of the bridge's environment (see OutputEnvironment).
  output_registry().record(state.session->queue, std::this_thread::get_id());
  return {};
}

namespace {

// A wait given a check is the JavaScript thread's: once it gives up, that thread will not call
// stop() any more, so the session's other waits (a pool thread's drain behind this write) end as
// after stop() too.
std::optional<WaitCheck> ending_session_waits(const OutputWriter& writer, const WaitCheck* check) {
  if (check == nullptr) return std::nullopt;
  return WaitCheck{[&writer, check] {
                     if (!check->give_up()) return false;
                     end_output_waits(writer);
                     return true;
                   },
                   check->interval};
}

const WaitCheck* pointer_to(const std::optional<WaitCheck>& check) { return check ? &*check : nullptr; }

}  // namespace

std::expected<void, AudioError> queue_samples(const OutputWriter& writer, OutputChunk samples, const WaitCheck* check) {
  return queue_samples(writer, writer.sender.take_turn(), std::move(samples), check);
}

std::expected<void, AudioError> queue_samples(const OutputWriter& writer, OutputTurn turn, OutputChunk samples,
                                              const WaitCheck* check) {
  if (samples.empty()) return {};
  if (!writer.playing->load(std::memory_order_relaxed)) return std::unexpected(AudioError(audio_error::SpeakerClosed{}));
  const auto ending = ending_session_waits(writer, check);
  // A chunk handed back is released here, on the sending thread.
  if (!writer.sender.send_in_turn(std::move(turn), std::move(samples), *writer.playing, pointer_to(ending))) {
    return std::unexpected(AudioError(audio_error::SpeakerClosed{}));
  }
  return {};
}

void wait_for_drain(const OutputWriter& writer, const WaitCheck* check) {
  wait_for_drain(writer, writer.sender.take_turn(), check);
}

void wait_for_drain(const OutputWriter& writer, OutputTurn turn, const WaitCheck* check) {
  const auto ending = ending_session_waits(writer, check);
  writer.sender.drain_in_turn(std::move(turn), *writer.drain_requested, *writer.drain_done, *writer.playing,
                              pointer_to(ending));
}

void stop_output_session(OutputBridgeState& state) {
  if (state.session) {
    OutputSession& session = *state.session;
    end_output_waits(session.queue);
    output_registry().forget(session.queue);
    if (session.stream) {
      std::lock_guard lock(session.stream->mutex);
      if (session.stream->stream) {
        alsa::AudioStream stream = std::move(*session.stream->stream);
        session.stream->stream.reset();
        alsa::release_audio_stream(std::move(stream));
      }
    }
    state.session.reset();
  }
  state.writer.reset();
}

bool output_is_playing(const OutputBridgeState& state) {
  return state.session && state.session->queue.playing->load(std::memory_order_relaxed);
}

OutputChunk convert_written_bytes(SampleFormat format, std::span<const std::byte> bytes) {
  return format == SampleFormat::Float32 ? float32_bytes_to_samples(bytes) : int16_bytes_to_samples(bytes);
}

std::expected<std::optional<PendingWrite>, AudioError> prepare_output_write(OutputBridgeState& state,
                                                                            std::span<const std::byte> bytes) {
  if (bytes.empty()) return std::optional<PendingWrite>{};
  if (auto opened = ensure_output_session(state); !opened) return std::unexpected(std::move(opened.error()));
  OutputChunk samples = convert_written_bytes(state.format, bytes);
  OutputTurn turn = state.writer->sender.take_turn();
  return std::optional<PendingWrite>{PendingWrite{*state.writer, std::move(turn), std::move(samples)}};
}

std::expected<void, AudioError> finish_output_write(PendingWrite write, const WaitCheck* check) {
  return queue_samples(write.writer, std::move(write.turn), std::move(write.samples), check);
}

void drain_output(const OutputBridgeState& state, const WaitCheck* check) {
  if (state.session) wait_for_drain(state.session->queue, check);
}

std::optional<PendingDrain> prepare_output_drain(const OutputBridgeState& state) {
  if (!state.writer) return std::nullopt;
  OutputTurn turn = state.writer->sender.take_turn();
  return PendingDrain{*state.writer, std::move(turn)};
}

void fill_output_period(OutputFillState& fill, std::span<float> period) {
  const size_t n = period.size();
  if (!fill.playing->load(std::memory_order_relaxed)) {
    fill.leftover.clear();
    fill.leftover_start = 0;
    bool counted = false;
    while (auto chunk = fill.receiver.try_receive()) {
      if (chunk->empty()) {
        fill.drain_done->fetch_add(1, std::memory_order_relaxed);
        counted = true;
      }
    }
    if (counted) fill.receiver.wake();
    std::fill(period.begin(), period.end(), 0.0f);
    return;
  }

  size_t filled = std::min(n, fill.leftover_size());
  std::copy_n(fill.leftover.begin() + static_cast<std::ptrdiff_t>(fill.leftover_start), filled, period.begin());
  fill.leftover_start += filled;
  if (fill.leftover_start == fill.leftover.size()) {
    fill.leftover.clear();
    fill.leftover_start = 0;
  }

  // Drain waits hear of counted markers once per period, when the period is done; so do senders
  // waiting for the places the markers freed (taking a marker wakes nobody).
  struct WakeDrains {
    OutputFillState& fill;
    bool counted = false;
    ~WakeDrains() {
      if (counted) fill.receiver.wake();
    }
  } drains{fill};
  while (filled < n) {
    auto chunk = fill.receiver.try_receive();
    if (!chunk) {
      std::fill(period.begin() + static_cast<std::ptrdiff_t>(filled), period.end(), 0.0f);
      return;
    }
    if (chunk->empty()) {
      fill.drain_done->fetch_add(1, std::memory_order_relaxed);
      drains.counted = true;
      continue;
    }
    const size_t room = n - filled;
    if (chunk->size() <= room) {
      std::copy(chunk->begin(), chunk->end(), period.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += chunk->size();
    } else {
      // A chunk that has to be split ends the period, so a marker behind it stays queued until its
      // tail has been played. Only a fully played leftover lets a chunk be taken, so the tail
      // starts an empty leftover.
      std::copy_n(chunk->begin(), room, period.begin() + static_cast<std::ptrdiff_t>(filled));
      const size_t tail = chunk->size() - room;
      if (tail <= fill.leftover.capacity()) {
        fill.leftover.insert(fill.leftover.end(), chunk->begin() + static_cast<std::ptrdiff_t>(room), chunk->end());
      } else {
        // Too long for the storage kept so far: the chunk itself becomes the leftover, read from
        // where this period stopped. Copying the tail of a long chunk (all of a file written at
        // once) would mean a second buffer as large, allocated and touched page by page on this
        // thread; and so nothing here ever allocates. The storage given up is that of a chunk
        // already played.
        fill.leftover = std::move(*chunk);
        fill.leftover_start = room;
      }
      return;
    }
  }
}

void handle_output_error(std::atomic<bool>& playing, const alsa::AudioStreamError& error) {
  // One write per line, so lines of several streams do not interleave.
  std::string line = "kelvra: audio output error: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  playing.store(false, std::memory_order_relaxed);
}

void run_output_fill(OutputFillState& fill, std::span<float> period) noexcept {
  try {
    fill_output_period(fill, period);
  } catch (...) {
    // Nothing in the fill allocates (a long tail is kept in its own chunk), so this is a guard only.
    // Left unhandled, a failure would end the output worker with the flag still set and every
    // drain waiting for ever; as a stream error the session plays silence and discards what is
    // queued until stop().
    report_output_out_of_memory();
    fill.playing->store(false, std::memory_order_relaxed);
    fill.receiver.wake();
    std::fill(period.begin(), period.end(), 0.0f);
  }
}

void run_output_error(const OutputErrorState& state, const alsa::AudioStreamError& error) noexcept {
  try {
    handle_output_error(*state.playing, error);
  } catch (...) {
    // The line itself could not be made: report the failure instead, and still clear the flag.
    report_output_out_of_memory();
    state.playing->store(false, std::memory_order_relaxed);
  }
  state.waker.wake();
}

}  // namespace kelvra
