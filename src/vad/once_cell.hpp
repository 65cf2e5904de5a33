// A value that is set at most once per process and then read without a lock. Start-ups race (a
// constructor on the JavaScript thread against openAsync on the thread pool), so the slow
// initialisation runs under a mutex while readers only ever see a complete value.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvra::vad {

template <typename T>
class OnceCell {
 public:
  // The value once it is complete, null before.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Stores the value unless one is there already; a losing setter's value is dropped.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // Runs `init` (returning std::expected<T, E>) unless the cell is set. A failed `init` leaves the
  // cell empty so a later call tries again; concurrent callers wait for the one in progress.
  template <typename F>
  auto get_or_try_init(F&& init) -> std::expected<const T*, typename decltype(init())::error_type> {
    if (const T* v = get()) return v;
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return &*value_;
    auto made = std::forward<F>(init)();
    if (!made) return std::unexpected(std::move(made.error()));
    value_.emplace(std::move(*made));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

  // Runs `f` under the lock that get_or_try_init holds while it initialises, if that lock is free at
  // once and the cell is still empty; gives whether `f` ran. Never waits: when the lock is busy (an
  // initialisation may be in progress, or try_lock failed spuriously, as the standard allows) `f`
  // does not run, so callers must be sound without it.
  template <typename F>
  bool try_run_while_empty(F&& f) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || ready_.load(std::memory_order_relaxed)) return false;
    std::forward<F>(f)();
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace kelvra::vad
