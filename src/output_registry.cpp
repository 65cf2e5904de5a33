#include "output_registry.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace kelvra {

void OutputRegistry::record(const OutputWriter& writer) noexcept {
  std::lock_guard lock(mutex_);
  if (ended_) {
    end_output_waits(writer);
    return;
  }
  try {
    writers_.push_back(writer);
  } catch (const std::bad_alloc&) {
  }
}

void OutputRegistry::forget(const OutputWriter& writer) noexcept {
  // Released after the lock: the copy may hold the queue's last reference.
  std::optional<OutputWriter> released;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(writers_.begin(), writers_.end(),
                           [&](const OutputWriter& w) { return w.playing == writer.playing; });
    if (it == writers_.end()) return;
    released.emplace(std::move(*it));
    if (it != writers_.end() - 1) *it = std::move(writers_.back());
    writers_.pop_back();
  }
}

void OutputRegistry::end_every_wait() noexcept {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (const OutputWriter& writer : writers_) end_output_waits(writer);
}

// Never destroyed: a bridge may be released after static destruction has begun.
OutputRegistry& output_registry() {
  static auto* registry = new OutputRegistry();
  return *registry;
}

}  // namespace kelvra
