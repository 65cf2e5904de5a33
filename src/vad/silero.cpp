#include "vad/silero.hpp"

#include <algorithm>

#include "vad/runtime.hpp"

namespace kelvra::vad {

namespace {

std::optional<size_t> window_size_for(uint32_t sample_rate) {
  if (sample_rate == 16000) return 512;
  if (sample_rate == 8000) return 256;
  return std::nullopt;
}

// The first output of that name: a model may repeat a name, and the first one counts.
const TensorOutput* find_output(const std::vector<TensorOutput>& outputs, std::string_view name) {
  for (const auto& o : outputs) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::unexpected<AudioError> backend_error(const char* text) {
  return std::unexpected(AudioError(audio_error::BackendError{"ort", text}));
}

}  // namespace

SileroVad::SileroVad(std::unique_ptr<InferenceBackend> backend, size_t window_size, uint32_t sample_rate,
                     float threshold)
    : backend_(std::move(backend)),
      state_(kSileroStateSize, 0.0f),
      context_(window_size / 8, 0.0f),
      window_size_(window_size),
      context_size_(window_size / 8),
      sample_rate_(sample_rate),
      threshold_(threshold) {
  input_.reserve(context_size_ + window_size_);
}

std::optional<SileroVad> SileroVad::with_backend(std::unique_ptr<InferenceBackend> backend, uint32_t sample_rate,
                                                 float threshold) {
  auto window = window_size_for(sample_rate);
  if (!window || !backend) return std::nullopt;
  return SileroVad(std::move(backend), *window, sample_rate, threshold);
}

std::expected<SileroVad, AudioError> new_silero_vad(SileroOptions options) {
  auto window = window_size_for(options.sample_rate);
  if (!window) return std::unexpected(AudioError(audio_error::UnsupportedVadSampleRate{options.sample_rate}));
  // Written so that NaN fails too; -0.0 compares equal to 0.0 and passes.
  if (!(options.threshold >= 0.0f && options.threshold <= 1.0f)) {
    return std::unexpected(AudioError(audio_error::InvalidVadThreshold{options.threshold}));
  }
  if (auto started = ensure_onnx_runtime(std::move(options.runtime_library_path)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto backend = OnnxSessionBackend::create(options.model_path);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return SileroVad(std::move(*backend), *window, options.sample_rate, options.threshold);
}

std::expected<float, AudioError> SileroVad::run_window(std::span<const float> window) {
  input_.clear();
  input_.insert(input_.end(), context_.begin(), context_.end());
  input_.insert(input_.end(), window.begin(), window.end());

  const int64_t input_shape[2] = {1, static_cast<int64_t>(input_.size())};
  const int64_t state_shape[3] = {2, 1, 128};
  const int64_t sr_value[1] = {static_cast<int64_t>(sample_rate_)};
  const int64_t sr_shape[1] = {1};
  const TensorInput inputs[3] = {
      {"input", std::span<const float>(input_), input_shape},
      {"state", std::span<const float>(state_), state_shape},
      {"sr", std::span<const int64_t>(sr_value), sr_shape},
  };
  auto outputs = backend_->run(inputs);
  if (!outputs) return std::unexpected(std::move(outputs.error()));

  const TensorOutput* output = find_output(*outputs, "output");
  if (output == nullptr) return backend_error("Silero output `output` missing from session run");
  if (output->kind() != TensorElementKind::F32) return backend_error("Silero output `output` must be f32");
  // Neither of the next two can be told apart by the model's interface alone; both are treated like
  // the neighbouring failures: the window is gone, state and context stay.
  if (output->f32()->empty()) return backend_error("Silero output `output` holds no value");
  const TensorOutput* next_state = find_output(*outputs, "stateN");
  if (next_state == nullptr) return backend_error("Silero output `stateN` missing from session run");
  if (next_state->kind() != TensorElementKind::F32) return backend_error("Silero output `stateN` must be f32");
  if (next_state->f32()->size() != kSileroStateSize) {
    return backend_error("Silero output `stateN` must hold 256 values");
  }

  std::copy(next_state->f32()->begin(), next_state->f32()->end(), state_.begin());
  std::copy(window.end() - static_cast<std::ptrdiff_t>(context_size_), window.end(), context_.begin());
  return output->f32()->front();
}

void SileroVad::trim_pending_after_failure(size_t appended) {
  const size_t limit = pending_backlog_limit() + appended;
  if (pending_.size() <= limit) return;
  const size_t surplus = pending_.size() - limit;
  const size_t drop = std::min(pending_.size(), (surplus + window_size_ - 1) / window_size_ * window_size_);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::expected<float, AudioError> SileroVad::process_samples(std::span<const float> samples) {
  // A forked child inherits the runtime's cells but not its threads; running the model there can
  // hang or crash, so the child is refused before anything changes.
  if (auto init_pid = runtime_init_pid()) {
    const uint32_t current = current_process_id();
    if (*init_pid != current) {
      return std::unexpected(AudioError(audio_error::RuntimePidMismatch{*init_pid, current}));
    }
  }

  pending_.insert(pending_.end(), samples.begin(), samples.end());
  if (pending_.size() < window_size_) return 0.0f;

  float best = 0.0f;
  size_t consumed = 0;
  while (pending_.size() - consumed >= window_size_) {
    std::span<const float> window(pending_.data() + consumed, window_size_);
    // The window counts as taken before the model runs: a failing window is not retried.
    consumed += window_size_;
    auto probability = run_window(window);
    if (!probability) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
      trim_pending_after_failure(samples.size());
      return std::unexpected(std::move(probability.error()));
    }
    if (*probability > best) best = *probability;  // false for NaN, so NaN never counts
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return best;
}

}  // namespace kelvra::vad
