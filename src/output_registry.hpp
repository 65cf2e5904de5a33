// Every live output session of the process, for the one moment when all of them must stop waiting
// at once, whichever thread opened them: the main thread leaving, which ends the process and every
// worker thread in it. A waiting write or drain holds a thread-pool thread, and the pool is shared
// by every thread: while one environment's waits hold it, another environment that is being torn
// down cannot get a pool thread for work it has queued, and the exit waits for the audio.
//
// A record holds a copy of its session's writer (the queue and the cells, never the stream) from
// the session's open until its stop or release. Any thread; one mutex guards the record, and
// ending a session's waits under it takes only that session's queue lock, briefly.
#pragma once

#include <mutex>
#include <vector>

#include "speaker.hpp"

namespace kelvra {

class OutputRegistry {
 public:
  // Records a new session. Once end_every_wait() has run, the session's waits are ended instead:
  // a thread still running then must not start a wait that outlasts the process's exit. A record
  // that cannot be allocated is left out; the session then only misses that end.
  void record(const OutputWriter& writer) noexcept;

  // Drops the session's record, if any (sessions are told apart by their playing flag).
  void forget(const OutputWriter& writer) noexcept;

  // Ends the waits of every recorded session (see end_output_waits), and of every session recorded
  // from now on.
  void end_every_wait() noexcept;

 private:
  std::mutex mutex_;
  std::vector<OutputWriter> writers_;
  bool ended_ = false;
};

// The process's record, which speaker.cpp keeps as sessions open and end.
OutputRegistry& output_registry();

}  // namespace kelvra
