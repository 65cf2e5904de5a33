/*
 * Keeps session records in a vector under one mutex. record appends, forget moves the last record
 * into the found one's place and pops, and the end calls clear matching sessions' flags while
 * holding the lock. Once end_every_wait has set ended_, record ends a new session's waits instead
 * of storing it.
 */
#include "output_registry.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace kelvra {

void OutputRegistry::record(const OutputWriter& writer, OutputEnvironment environment) noexcept {
  std::lock_guard lock(mutex_);
  if (ended_) {
    end_output_waits(writer);
    return;
  }
  try {
    records_.push_back(Record{writer, environment});
  } catch (const std::bad_alloc&) {
  }
}

void OutputRegistry::forget(const OutputWriter& writer) noexcept {
  // Released after the lock: the copy may hold the queue's last reference.
  std::optional<Record> released;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const Record& r) { return r.writer.playing == writer.playing; });
    if (it == records_.end()) return;
    released.emplace(std::move(*it));
    // Filling the hole with the last record keeps removal constant-time, so records stay in no
    // particular order.
    if (it != records_.end() - 1) *it = std::move(records_.back());
    records_.pop_back();
  }
}

void OutputRegistry::end_waits_of(OutputEnvironment environment) noexcept {
  std::lock_guard lock(mutex_);
  for (const Record& r : records_) {
    if (r.environment == environment) end_output_waits(r.writer);
  }
}

void OutputRegistry::end_every_wait() noexcept {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (const Record& r : records_) end_output_waits(r.writer);
}

// Never destroyed: a bridge may be released after static destruction has begun.
OutputRegistry& output_registry() {
  // Allocated once and never deleted, so no destructor runs at exit.
  static auto* registry = new OutputRegistry();
  return *registry;
}

}  // namespace kelvra
