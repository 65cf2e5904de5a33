// Every live output session of the process, each with the environment that opened it, so that an
// environment that leaves can end the waits of its own sessions, and the main thread's leaving,
// which ends the process and every worker thread in it, those of all of them at once. A waiting
// write or drain holds a thread-pool thread, and the pool is shared by every thread: while one
// environment's waits hold it, another environment that is being torn down cannot get a pool
// thread for work it has queued, and the exit waits for the audio.
//
// A record holds a copy of its session's writer (the queue and the cells, never the stream) from
// the session's open until its stop or release. Any thread; one mutex guards the record, and
// ending a session's waits under it takes only that session's queue lock, briefly.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "output_writer.hpp"

namespace kelvra {

// Which environment a session belongs to: the thread that opened it. Every Node environment runs
// its JavaScript on a thread of its own, a session is opened only there (the lazy open of a write)
// and the environment leaves there too, so the core tells environments apart without knowing
// anything of Node and the binding hands nothing down. A thread that has ended may lend its id to
// a later one, whose leaving then also ends the waits of sessions its predecessor never forgot:
// those of an environment already gone.
using OutputEnvironment = std::thread::id;

class OutputRegistry {
 public:
  // Records a new session of `environment`. Once end_every_wait() has run, the session's waits are
  // ended instead: a thread still running then must not start a wait that outlasts the process's
  // exit. A record that cannot be allocated is left out; the session then misses the ends.
  void record(const OutputWriter& writer, OutputEnvironment environment) noexcept;

  // Drops the session's record, if any (sessions are told apart by their playing flag).
  void forget(const OutputWriter& writer) noexcept;

  // Ends the waits of every session recorded for `environment` (see end_output_waits); those of
  // other environments keep waiting, and sessions recorded later are left as they come.
  void end_waits_of(OutputEnvironment environment) noexcept;

  // Ends the waits of every recorded session, whichever environment opened it, and of every
  // session recorded from now on.
  void end_every_wait() noexcept;

 private:
  struct Record {
    OutputWriter writer;
    OutputEnvironment environment;
  };
  std::mutex mutex_;
  std::vector<Record> records_;
  bool ended_ = false;
};

// The process's record, which speaker.cpp keeps as sessions open and end.
OutputRegistry& output_registry();

}  // namespace kelvra
