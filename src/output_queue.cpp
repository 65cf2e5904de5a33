#include "output_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace kelvra {

namespace {
// How often a sender blocked on a full queue looks at its keep-waiting flag. The flag is cleared
// by threads that know nothing of the queue (the output error callback), so it is polled.
constexpr auto kSendRecheck = std::chrono::milliseconds(10);
}  // namespace

struct OutputQueueCore {
  explicit OutputQueueCore(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<OutputChunk> chunks;
  bool receiver_alive = true;
};

std::expected<void, OutputChunk> OutputSender::send(OutputChunk chunk, const std::atomic<bool>& keep_waiting) const {
  if (!core_) return std::unexpected(std::move(chunk));
  std::unique_lock lock(core_->mutex);
  while (core_->receiver_alive && core_->chunks.size() >= core_->capacity) {
    if (!keep_waiting.load(std::memory_order_relaxed)) return std::unexpected(std::move(chunk));
    core_->room.wait_for(lock, kSendRecheck);
  }
  if (!core_->receiver_alive) return std::unexpected(std::move(chunk));
  core_->chunks.push_back(std::move(chunk));
  return {};
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { close(); }

void OutputReceiver::close() {
  if (!core_) return;
  std::deque<OutputChunk> unplayed;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    // Nothing can take these any more; free them now rather than with the last sender.
    unplayed.swap(core_->chunks);
  }
  core_->room.notify_all();
  core_.reset();
}

std::optional<OutputChunk> OutputReceiver::try_receive() {
  if (!core_) return std::nullopt;
  std::optional<OutputChunk> chunk;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->chunks.empty()) return std::nullopt;
    chunk.emplace(std::move(core_->chunks.front()));
    core_->chunks.pop_front();
  }
  core_->room.notify_one();
  return chunk;
}

OutputQueueEnds make_output_queue(size_t capacity) {
  auto core = std::make_shared<OutputQueueCore>(capacity);
  return {OutputSender(core), OutputReceiver(core)};
}

}  // namespace kelvra
