// A writer's handle on one output session: what write(), drain() and the waits on other threads
// hold, and what the process's record of sessions keeps (output_registry.hpp). Any thread.
#pragma once

#include <atomic>

#include "cells.hpp"
#include "output_queue.hpp"

namespace kelvra {

// A sending end into one session with the session's cells. Copying it gives a further sending end
// and further references; a copy keeps the queue alive but not the stream.
struct OutputWriter {
  OutputSender sender;
  // Set when a session is created; cleared for good by stop() or by the first stream error.
  SharedFlag playing;
  DrainCounter drain_requested;
  DrainCounter drain_done;
};

// Clears the session's playing flag and wakes every wait on it: waiting writers fail with
// SpeakerClosed and waiting drains return. The stream keeps running (playing silence).
inline void end_output_waits(const OutputWriter& writer) {
  writer.playing->store(false, std::memory_order_relaxed);
  writer.sender.wake();
}

}  // namespace kelvra
