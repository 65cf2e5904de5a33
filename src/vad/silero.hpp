// The Silero VAD detector: one inference session over the model, the model's recurrent state, and
// the samples still waiting for a full window. Built by option resolution, then moved into the
// capture worker, which calls process_samples once per chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors.hpp"
#include "vad/backend.hpp"

namespace kelvra::vad {

struct SileroOptions {
  std::string model_path;
  std::optional<std::string> runtime_library_path;
  uint32_t sample_rate = 0;
  float threshold = 0.5f;
};

// Values of the recurrent state the model carries from window to window (shape 2 x 1 x 128).
inline constexpr size_t kSileroStateSize = 256;

// One speech detector; move-only, owned by one thread at a time.
class SileroVad {
 public:
  SileroVad(SileroVad&&) noexcept = default;
  SileroVad& operator=(SileroVad&&) noexcept = default;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;
  // The session goes first, then the arrays: the backend may be the last holder of the environment.
  ~SileroVad() { backend_.reset(); }

  // A detector over any backend, with the same start values as new_silero_vad gives. The sample rate
  // must be 8000 or 16000 (the window size follows from it); used by tests and benchmarks to put a
  // scripted model behind the window step.
  static std::optional<SileroVad> with_backend(std::unique_ptr<InferenceBackend> backend, uint32_t sample_rate,
                                               float threshold);

  // The window step: largest probability of the windows this call completed (NaN skipped), 0.0 when
  // none. In a process other than the one that started the runtime it fails and changes nothing.
  std::expected<float, AudioError> process_samples(std::span<const float> samples);

  size_t window_size() const { return window_size_; }
  size_t context_size() const { return context_size_; }
  uint32_t sample_rate() const { return sample_rate_; }
  float threshold() const { return threshold_; }
  std::span<const float> state() const { return state_; }
  std::span<const float> pending() const { return pending_; }
  std::span<const float> context() const { return context_; }

  // After a failed window the backlog in `pending` is cut, oldest whole windows first, to one second
  // of audio plus the samples of the failing call, so a model that fails on every window cannot
  // grow memory without bound while a single failure loses nothing.
  size_t pending_backlog_limit() const { return static_cast<size_t>(sample_rate_); }

 private:
  SileroVad(std::unique_ptr<InferenceBackend> backend, size_t window_size, uint32_t sample_rate, float threshold);
  std::expected<float, AudioError> run_window(std::span<const float> window);
  void trim_pending_after_failure(size_t appended);
  friend std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options);

  std::unique_ptr<InferenceBackend> backend_;
  std::vector<float> state_;
  std::vector<float> pending_;
  std::vector<float> context_;
  size_t window_size_ = 0;
  size_t context_size_ = 0;
  uint32_t sample_rate_ = 0;
  float threshold_ = 0.0f;
  // Reused per window: the model input (context then window).
  std::vector<float> input_;
};

std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options);

}  // namespace kelvra::vad
