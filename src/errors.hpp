// AudioError, the one error type of the core library, and the plain {status, message} record in
// which every failure travels to JavaScript. Both are plain owned data: they are built on whatever
// thread failed (JavaScript thread, thread pool, capture worker) and moved to the JavaScript thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "variant_error.hpp"

namespace kelvra {

// Node-API's napi_status numbers in their published order. The core library never includes a
// Node header, so it carries its own copy of the numbers it needs to name.
enum class NapiStatus : int {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  // Every status the host may return beyond the ones above collapses into this one.
  Unknown = 23,
};

// Maps any raw status number onto the known set (23 and above, or negative, become Unknown).
NapiStatus napi_status_from_int(int raw);
// The JavaScript `code` text of a status: "Ok", "InvalidArg", ..., "Unknown".
std::string_view napi_status_name(NapiStatus status);

// The binding layer's error record: a status and a message, optionally a nested cause. It holds no
// JavaScript value, so it can be built on any thread.
struct NapiError {
  NapiStatus status = NapiStatus::GenericFailure;
  std::string message;
  std::shared_ptr<const NapiError> cause;

  static NapiError invalid_arg(std::string message) { return {NapiStatus::InvalidArg, std::move(message), nullptr}; }
  static NapiError generic(std::string message) { return {NapiStatus::GenericFailure, std::move(message), nullptr}; }
};

// An error of ONNX Runtime or of our loader: just its message text (the status it came from is
// released as soon as the text has been copied).
struct OrtError {
  std::string message;
};

namespace audio_error {
struct InvalidSampleRate {};
struct InvalidChannels {};
struct InvalidFramesPerBuffer {};
struct InvalidFormat {};
struct NoMatchingMicrophone { std::string query; };
struct NoMatchingSpeaker { std::string query; };
struct AmbiguousDevice { std::string query; std::string detail; };
struct DeviceIndexOutOfRange {};
struct NoMicrophone {};
struct NoSpeaker {};
struct DeviceEnumerationFailed { std::string text; };
struct AlreadyRunning {};
struct StreamOpenFailed { std::string text; };
struct SpeakerClosed {};
struct UnsupportedVadSampleRate { uint32_t sample_rate; };
struct InvalidVadThreshold { float threshold; };
struct RuntimeInitFailed { OrtError error; };
struct RuntimeLoadFailed { std::string path; OrtError error; };
struct RuntimeLibraryPathInvalid { std::string path; const char* reason; };
struct SessionBuilderFailed { OrtError error; };
struct SessionThreadsFailed { OrtError error; };
struct ModelLoadFailed { std::string path; OrtError error; };
struct InferenceFailed { OrtError error; };
struct TensorCreateFailed { const char* label; OrtError error; };
struct TensorExtractFailed { const char* label; OrtError error; };
struct RuntimePidMismatch { uint32_t init_pid; uint32_t current_pid; };
struct BackendError { const char* backend; std::string cause; };
}  // namespace audio_error

// The only reason text of RuntimeLibraryPathInvalid.
inline constexpr const char* kLibraryPathReason = "path does not exist or is not a regular file";

class AudioError
    : public VariantError<
          audio_error::InvalidSampleRate, audio_error::InvalidChannels, audio_error::InvalidFramesPerBuffer,
          audio_error::InvalidFormat, audio_error::NoMatchingMicrophone, audio_error::NoMatchingSpeaker,
          audio_error::AmbiguousDevice, audio_error::DeviceIndexOutOfRange, audio_error::NoMicrophone,
          audio_error::NoSpeaker, audio_error::DeviceEnumerationFailed, audio_error::AlreadyRunning,
          audio_error::StreamOpenFailed, audio_error::SpeakerClosed, audio_error::UnsupportedVadSampleRate,
          audio_error::InvalidVadThreshold, audio_error::RuntimeInitFailed, audio_error::RuntimeLoadFailed,
          audio_error::RuntimeLibraryPathInvalid, audio_error::SessionBuilderFailed,
          audio_error::SessionThreadsFailed, audio_error::ModelLoadFailed, audio_error::InferenceFailed,
          audio_error::TensorCreateFailed, audio_error::TensorExtractFailed, audio_error::RuntimePidMismatch,
          audio_error::BackendError> {
 public:
  using VariantError::VariantError;

  // The variant's template with its placeholders filled.
  std::string message() const;
  // "InvalidArg" for option and detector-parameter errors, "GenericFailure" for all others.
  NapiStatus status() const;
};

// Consumes an AudioError and gives the record that JavaScript receives (no cause).
NapiError audio_error_to_js_error(AudioError error);

// Fills "{}" placeholders left to right; a surplus "{}" stays as it is.
std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace kelvra
