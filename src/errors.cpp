/*
 * Turns the core library's AudioError variants into the text and status that JavaScript sees.
 * message() visits the held alternative with one lambda per type and fills its placeholders
 * through format_template. status() picks InvalidArg for a fixed set of option and
 * detector-parameter errors, and GenericFailure for the rest. audio_error_to_js_error joins the
 * two into a NapiError with no cause, and raw status numbers are folded onto NapiStatus and named
 * from a table indexed by the enum's value.
 */
#include "errors.hpp"

#include <array>

namespace kelvra {

namespace {

// Indexed by the NapiStatus value, so the entries must follow the enum's order exactly:
// GenericFailure = 9 finds "GenericFailure" at index 9.
constexpr std::array<std::string_view, 24> kStatusNames = {
    "Ok",          "InvalidArg",          "ObjectExpected",        "StringExpected",
    "NameExpected", "FunctionExpected",   "NumberExpected",        "BooleanExpected",
    "ArrayExpected", "GenericFailure",    "PendingException",      "Cancelled",
    "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
    "Closing",     "BigintExpected",      "DateExpected",          "ArrayBufferExpected",
    "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed", "Unknown",
};

// The first "{}" takes the library path and the second the reason; RuntimeLoadFailed and
// RuntimeLibraryPathInvalid both fill it.
constexpr std::string_view kRuntimeLoadTemplate =
    "kelvra: failed to load ONNX Runtime from {}: {}. If ORT_DYLIB_PATH is set, verify it points to a "
    "valid ONNX Runtime library for your platform. Otherwise the bundled ONNX Runtime may be missing from "
    "your installation. Try reinstalling kelvra.";

// The build option named by RuntimeInitFailed. This add-on never downloads a runtime at build time;
// the text stays as users of the other bindings of the same core library know it.
constexpr std::string_view kRuntimeInitTemplate =
    "kelvra: failed to initialize ONNX Runtime: {}. Either pass ort_library_path when constructing the "
    "VAD, set ORT_DYLIB_PATH to point to a valid ONNX Runtime library, or enable the `download-binaries` "
    "feature for zero-config builds.";

// Merges the lambdas in message() into one visitor that overloads on the alternative's type; an
// alternative with no matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

NapiStatus napi_status_from_int(int raw) {
  // Every value from 23 up, 23 included, becomes Unknown, so the cast below only sees 0 to 22.
  if (raw < 0 || raw >= static_cast<int>(NapiStatus::Unknown)) return NapiStatus::Unknown;
  return static_cast<NapiStatus>(raw);
}

std::string_view napi_status_name(NapiStatus status) {
  auto index = static_cast<int>(status);
  // A NapiStatus cast from an out-of-range int is still possible, so the index is checked before
  // the table is read.
  if (index < 0 || index >= static_cast<int>(kStatusNames.size())) return "Unknown";
  return kStatusNames[static_cast<size_t>(index)];
}

std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto arg = args.begin();
  size_t pos = 0;
  // Example: "a {} b {}" with args {"x"} copies "a ", then "x", then finds the args used up and
  // appends " b {}" unchanged. Args beyond the last hole are ignored, and the search resumes in
  // tmpl, so a "{}" inside an argument is never replaced.
  while (pos < tmpl.size()) {
    size_t hole = tmpl.find("{}", pos);
    if (hole == std::string_view::npos || arg == args.end()) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, hole - pos));
    out.append(*arg++);
    pos = hole + 2;
  }
  return out;
}

std::string AudioError::message() const {
  namespace e = audio_error;
  // Lambdas returning a literal declare std::string as their return type, because std::visit needs
  // every alternative to give the same type.
  return std::visit(
      Overloaded{
          [](const e::InvalidSampleRate&) -> std::string { return "sample rate must be between 1000 and 384000"; },
          [](const e::InvalidChannels&) -> std::string { return "channels must be between 1 and 32"; },
          [](const e::InvalidFramesPerBuffer&) -> std::string {
            return "frames per buffer must be between 64 and 65536";
          },
          [](const e::InvalidFormat&) -> std::string { return "format must be 'int16' or 'float32'"; },
          [](const e::NoMatchingMicrophone& v) {
            return format_template("No microphone found matching \"{}\"", {v.query});
          },
          [](const e::NoMatchingSpeaker& v) { return format_template("No speaker found matching \"{}\"", {v.query}); },
          [](const e::AmbiguousDevice& v) {
            return format_template("Multiple devices match \"{}\":\n{}", {v.query, v.detail});
          },
          [](const e::DeviceIndexOutOfRange&) -> std::string {
            return "device index out of range. Call devices() to list available devices";
          },
          [](const e::NoMicrophone&) -> std::string {
            return "No microphone found. Check system audio input settings.";
          },
          [](const e::NoSpeaker&) -> std::string { return "No speaker found. Check system audio settings."; },
          [](const e::DeviceEnumerationFailed& v) {
            return format_template("Failed to enumerate devices: {}", {v.text});
          },
          [](const e::AlreadyRunning&) -> std::string {
            return "audio stream is already running. Call stop() first.";
          },
          [](const e::StreamOpenFailed& v) { return format_template("Failed to open audio stream: {}", {v.text}); },
          [](const e::SpeakerClosed&) -> std::string { return "Speaker stream is closed"; },
          [](const e::UnsupportedVadSampleRate&) -> std::string {
            return "Silero VAD only supports sample rates 8000 and 16000";
          },
          [](const e::InvalidVadThreshold&) -> std::string { return "VAD threshold must be between 0.0 and 1.0"; },
          [](const e::RuntimeInitFailed& v) { return format_template(kRuntimeInitTemplate, {v.error.message}); },
          [](const e::RuntimeLoadFailed& v) {
            return format_template(kRuntimeLoadTemplate, {v.path, v.error.message});
          },
          [](const e::RuntimeLibraryPathInvalid& v) {
            // Reuses the load template, with the fixed reason text in the place of the runtime's
            // message.
            return format_template(kRuntimeLoadTemplate, {v.path, v.reason});
          },
          [](const e::SessionBuilderFailed& v) {
            return format_template("Failed to create ort session builder: {}", {v.error.message});
          },
          [](const e::SessionThreadsFailed& v) {
            return format_template("Failed to set ort threads: {}", {v.error.message});
          },
          [](const e::ModelLoadFailed& v) {
            return format_template("Failed to load Silero VAD model from {}: {}", {v.path, v.error.message});
          },
          [](const e::InferenceFailed& v) {
            return format_template("Silero VAD inference failed: {}", {v.error.message});
          },
          [](const e::TensorCreateFailed& v) {
            return format_template("Failed to create {} tensor: {}", {v.label, v.error.message});
          },
          [](const e::TensorExtractFailed& v) {
            return format_template("Failed to extract {} tensor: {}", {v.label, v.error.message});
          },
          [](const e::RuntimePidMismatch& v) {
            // The std::to_string temporaries live until the end of the full expression, so the
            // string_views passed to format_template stay valid for the call.
            return format_template(
                "ONNX Runtime was initialized in pid {} but is being used in pid {}. Python's fork() start "
                "method is incompatible with ORT initialization. Use multiprocessing.set_start_method('spawn') "
                "or construct Microphone(vad='silero') inside each child process.",
                {std::to_string(v.init_pid), std::to_string(v.current_pid)});
          },
          [](const e::BackendError& v) {
            return format_template("ONNX backend error from {}: {}", {v.backend, v.cause});
          },
      },
      payload());
}

NapiStatus AudioError::status() const {
  namespace e = audio_error;
  // A variant added to AudioError falls to GenericFailure unless it is named here, whereas
  // message() will not compile until the variant has a lambda.
  if (is<e::InvalidSampleRate>() || is<e::InvalidChannels>() || is<e::InvalidFramesPerBuffer>() ||
      is<e::InvalidFormat>() || is<e::NoMatchingMicrophone>() || is<e::NoMatchingSpeaker>() ||
      is<e::AmbiguousDevice>() || is<e::DeviceIndexOutOfRange>() || is<e::UnsupportedVadSampleRate>() ||
      is<e::InvalidVadThreshold>()) {
    return NapiStatus::InvalidArg;
  }
  return NapiStatus::GenericFailure;
}

NapiError audio_error_to_js_error(AudioError error) {
  return NapiError{error.status(), error.message(), nullptr};
}

}  // namespace kelvra
