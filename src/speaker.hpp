// Playback: the native state behind one KelvraOutputBridge, the output session that its first
// non-empty write opens (the lazy open), and the fill callback through which the stream layer's
// output worker takes written audio off the output queue, one device period at a time.
//
// Threads: the OutputBridgeState and its session are touched only on the JavaScript thread. Writers
// on other threads (thread-pool threads of writeAsync and drainAsync) reach a session only through
// an OutputWriter copy; the output worker only through the OutputFillState and the flag of the
// error callback. The playing flag and both counters are relaxed atomics: no data travels through
// them (samples travel through the queue, which orders itself). Waits on a session sleep on its
// queue (see output_queue.hpp), so whoever clears the flag or counts a marker wakes the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "alsa/stream.hpp"
#include "cells.hpp"
#include "device.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "output_queue.hpp"
#include "output_writer.hpp"

namespace kelvra {

// The device side of one session, owned by the output worker through the fill callback.
struct OutputFillState {
  // The tail of the last chunk that did not fit into its period, played from leftover_start on.
  // A tail that fits the storage kept so far is copied into it; a longer one keeps its chunk's own
  // storage (the chunk becomes the leftover), so filling never allocates. A read position instead
  // of moving the rest to the front each period: a long chunk would otherwise be copied again in
  // every period it spans.
  OutputChunk leftover;
  size_t leftover_start = 0;
  size_t leftover_size() const { return leftover.size() - leftover_start; }
  OutputReceiver receiver;
  SharedFlag playing;
  DrainCounter drain_done;
};

// The stream's slot: stop() takes the stream out under the lock; nothing else locks it.
struct OutputStreamSlot {
  std::mutex mutex;
  std::optional<alsa::AudioStream> stream;
};

struct OutputSession {
  // The session's own sending end and cells: write(), drain() and isPlaying work on these.
  OutputWriter queue;
  // Declared last so that it is released first: releasing the stream joins the output worker,
  // which releases the queue's receiving end before the session lets go of its sending end.
  std::unique_ptr<OutputStreamSlot> stream;
};

struct OutputBridgeState {
  OutputConfig config;
  std::optional<OutputSession> session;
  std::optional<OutputWriter> writer;
  SampleFormat format = SampleFormat::Int16;
};

// A new bridge: the setup's configuration and format, no session, no writer.
OutputBridgeState new_output_bridge_state(OutputSetup setup);

// Releases the configuration, then the session (ending its waits and stopping its stream as stop()
// does, without the session's lock: the caller is the stream's only owner), then the writer.
void drop_output_bridge_state(OutputBridgeState state);

// end_output_waits() (output_writer.hpp) for the bridge's session. The JavaScript thread; does
// nothing without a session.
void end_output_waits(const OutputBridgeState& state);

// Both ends of a new session's queue and fresh cells (flag set, counters at 0): the writer side and
// the fill callback's side.
struct OutputChannel {
  OutputWriter writer;
  OutputFillState fill;
};
OutputChannel new_output_channel();

// The lazy open. Does nothing when a session exists; otherwise opens and starts the output stream
// on the configured device, and records the session in output_registry() as one of the calling
// thread's environment. A failure leaves no session behind and everything it made released.
std::expected<void, AudioError> ensure_output_session(OutputBridgeState& state);

// Sends one chunk, waiting while the queue is full. An empty buffer succeeds without a look at the
// flag; a clear flag or a queue without its receiving end gives SpeakerClosed. The chunk goes
// behind every write and drain whose turn was taken before this call.
//
// A `check` (the JavaScript thread's: has its environment begun to leave?) is asked while the wait
// sleeps; once it says to give up, the session's waits end as stop() ends them (flag cleared,
// waiters woken) and this one ends with them.
std::expected<void, AudioError> queue_samples(const OutputWriter& writer, OutputChunk samples,
                                              const WaitCheck* check = nullptr);

// The same with a turn taken earlier (writer.sender.take_turn() when the write was made): the chunk
// goes behind the writes and drains whose turns came before it. The turn is served or given up
// either way.
std::expected<void, AudioError> queue_samples(const OutputWriter& writer, OutputTurn turn, OutputChunk samples,
                                              const WaitCheck* check = nullptr);

// Waits for its turn behind every write and drain whose turn was taken before this call, then
// sends a drain marker behind everything queued and returns once the fill callback has taken it.
// Returns at once when the flag is clear or the receiving end gone, also while it waits, and when
// the marker cannot be sent. A `check` as for queue_samples.
void wait_for_drain(const OutputWriter& writer, const WaitCheck* check = nullptr);

// The same with a turn taken earlier, when the drain was made. The turn is served or given up
// either way.
void wait_for_drain(const OutputWriter& writer, OutputTurn turn, const WaitCheck* check = nullptr);

// stop(): clears the flag, releases the stream under its lock (joining the output worker, which
// discards what is queued) and then the session and the writer. Nothing happens without a session.
void stop_output_session(OutputBridgeState& state);

// isPlaying: false without a session, otherwise the session's flag.
bool output_is_playing(const OutputBridgeState& state);

// The samples of written bytes, read in the bridge's format: a buffer of their own, so the caller
// may reuse the bytes as soon as this returns.
OutputChunk convert_written_bytes(SampleFormat format, std::span<const std::byte> bytes);

// A write made on the JavaScript thread and queued later, on another thread: the session's writer,
// the chunk's turn (taken when the write was made, so that writes reach the queue in the order they
// were made) and the converted samples. Released unqueued, it gives its turn up.
struct PendingWrite {
  OutputWriter writer;
  OutputTurn turn;
  OutputChunk samples;
};

// The front of every write: nothing for empty bytes; otherwise the lazy open, the conversion and
// the turn. A failed open leaves the bridge as it was.
std::expected<std::optional<PendingWrite>, AudioError> prepare_output_write(OutputBridgeState& state,
                                                                            std::span<const std::byte> bytes);

// Queues a prepared write (see queue_samples); waits while the queue is full. Any thread.
std::expected<void, AudioError> finish_output_write(PendingWrite write, const WaitCheck* check = nullptr);

// drain(): waits for everything written so far to be played; returns at once without a session.
// JavaScript thread, with that thread's check (see queue_samples).
void drain_output(const OutputBridgeState& state, const WaitCheck* check = nullptr);

// A drain made on the JavaScript thread and waited for later, on another thread (drainAsync): the
// session's writer and the drain's turn, taken when the drain was made, so that it covers every
// write made before it. Released unwaited, it gives its turn up.
struct PendingDrain {
  OutputWriter writer;
  OutputTurn turn;
};

// The front of drainAsync: nothing without a session (there is nothing to wait for). The drain
// itself is wait_for_drain() with the writer and the turn, on any thread.
std::optional<PendingDrain> prepare_output_drain(const OutputBridgeState& state);

// Fills one device period of interleaved samples from the leftover and the queue (silence where
// nothing is queued), counting drain markers. While the flag is clear it discards everything
// queued and plays silence. Never waits; takes only the queue's short lock, to take chunks and,
// once a period that counted markers, to wake the drain waits.
void fill_output_period(OutputFillState& fill, std::span<float> period);

// A stream error: one line on standard error, and the flag is cleared for good.
void handle_output_error(std::atomic<bool>& playing, const alsa::AudioStreamError& error);

// What the error callback holds: the flag, and the queue to wake once the flag is cleared.
struct OutputErrorState {
  SharedFlag playing;
  OutputSender waker;
};

// The two callbacks as the stream layer runs them. Neither lets a failure (an allocation that
// fails) out: one is reported as a stream error with the text of kOutputOutOfMemoryLine, the flag
// is cleared, waiters are woken, and the period (if any) is silence.
void run_output_fill(OutputFillState& fill, std::span<float> period) noexcept;
void run_output_error(const OutputErrorState& state, const alsa::AudioStreamError& error) noexcept;

// The line of a failed allocation on the output worker, a Backend error's message in the usual
// form; written as it is, since nothing may be allocated to write it.
inline constexpr char kOutputOutOfMemoryLine[] =
    "kelvra: audio output error: A backend-specific error has occurred: out of memory\n";

}  // namespace kelvra
