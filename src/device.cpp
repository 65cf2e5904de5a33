/*
 * Turns an optional options record into a capture or output setup. A missing record becomes all
 * defaults, and the shared checks run first. Capture then runs its frames-per-buffer check, then
 * the device lookup in the wanted direction, and builds the detector last. Each step's error is
 * returned as it stands, and later steps do not run.
 */
#include "device.hpp"

#include <utility>

#include "option_checks.hpp"

namespace kelvra {

namespace {

// Passed as the detection threshold of every Silero detector made here; no option changes it.
constexpr float kSileroThreshold = 0.5f;

// The detector of a capture setup: none unless `vadMode` is exactly "silero" (any other mode is
// taken as "no detector"). Creating one may start ONNX Runtime and loads the model, so it comes
// after every check and the device lookup.
std::expected<std::optional<vad::SileroVad>, NapiError> new_capture_detector(KelvraOptions& opts,
                                                                            uint32_t sample_rate) {
  if (!asks_for_silero(opts)) return std::nullopt;
  // Asking for Silero without a model path is an error, not a silent fallback to no detector.
  if (!opts.model_path) return std::unexpected(make_model_path_required_error());
  // The model path is moved out of the caller's record, which is why the record is taken by
  // non-const reference; nothing reads it again afterwards.
  vad::SileroOptions silero{std::move(*opts.model_path), opts.ort_library_path, sample_rate, kSileroThreshold};
  auto detector = vad::new_silero_vad(std::move(silero));
  if (!detector) return std::unexpected(audio_error_to_js_error(std::move(detector.error())));
  return std::optional<vad::SileroVad>(std::move(*detector));
}

}  // namespace

std::expected<CaptureSetup, NapiError> resolve_capture_config(std::optional<KelvraOptions> options) {
  KelvraOptions opts = options ? std::move(*options) : KelvraOptions{};
  auto checked = check_common_options(opts.format, opts.device, opts.sample_rate, opts.channels);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto frames_per_buffer = check_frames_per_buffer(opts.frames_per_buffer);
  if (!frames_per_buffer) return std::unexpected(std::move(frames_per_buffer.error()));

  auto device = find_device(checked->selector, SelectionDirection::Input);
  if (!device) return std::unexpected(std::move(device.error()));

  CaptureSetup setup;
  setup.config = CaptureConfig{std::move(checked->selector), checked->sample_rate, *frames_per_buffer,
                               checked->channels, std::move(*device)};
  setup.frames_per_buffer = *frames_per_buffer;
  setup.channels = checked->channels;
  setup.format = checked->format;

  // A failure here drops the device and config already resolved; nothing from a partial setup is
  // returned.
  auto detector = new_capture_detector(opts, checked->sample_rate);
  if (!detector) return std::unexpected(std::move(detector.error()));
  setup.detector = std::move(*detector);
  return setup;
}

// Output has no frames-per-buffer check and no detector; otherwise it follows the capture order.
std::expected<OutputSetup, NapiError> resolve_output_config(std::optional<KelvraOutputOptions> options) {
  KelvraOutputOptions opts = options ? std::move(*options) : KelvraOutputOptions{};
  auto checked = check_common_options(opts.format, opts.device, opts.sample_rate, opts.channels);
  if (!checked) return std::unexpected(std::move(checked.error()));

  auto device = find_device(checked->selector, SelectionDirection::Output);
  if (!device) return std::unexpected(std::move(device.error()));

  OutputSetup setup;
  setup.config =
      OutputConfig{std::move(checked->selector), checked->sample_rate, checked->channels, std::move(*device)};
  setup.format = checked->format;
  return setup;
}

}  // namespace kelvra
