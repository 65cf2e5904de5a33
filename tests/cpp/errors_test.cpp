#include <gtest/gtest.h>

#include "errors.hpp"

namespace {

using namespace kelvra;
namespace e = kelvra::audio_error;

// An error value with its expected message and expected status name.
struct Case {
  AudioError error;
  std::string message;
  std::string code;
};

// RuntimeLoadFailed and RuntimeLibraryPathInvalid share this text: the path, then the error, then
// fixed advice about ORT_DYLIB_PATH and reinstalling.
std::string load_text(const std::string& path, const std::string& error) {
  return "kelvra: failed to load ONNX Runtime from " + path + ": " + error +
         ". If ORT_DYLIB_PATH is set, verify it points to a valid ONNX Runtime library for your platform. "
         "Otherwise the bundled ONNX Runtime may be missing from your installation. Try reinstalling kelvra.";
}

// Argument problems map to InvalidArg, and failures of devices, streams and the runtime map to
// GenericFailure. Some messages drop their payload: 44100 and 1.5f give fixed range text, and
// kLibraryPathReason renders as "path does not exist or is not a regular file". RuntimePidMismatch
// shows both pids.
std::vector<Case> cases() {
  return {
      {e::InvalidSampleRate{}, "sample rate must be between 1000 and 384000", "InvalidArg"},
      {e::InvalidChannels{}, "channels must be between 1 and 32", "InvalidArg"},
      {e::InvalidFramesPerBuffer{}, "frames per buffer must be between 64 and 65536", "InvalidArg"},
      {e::InvalidFormat{}, "format must be 'int16' or 'float32'", "InvalidArg"},
      {e::NoMatchingMicrophone{" My Mic "}, "No microphone found matching \" My Mic \"", "InvalidArg"},
      {e::NoMatchingSpeaker{"Ünï {}"}, "No speaker found matching \"Ünï {}\"", "InvalidArg"},
      {e::AmbiguousDevice{"usb", "  [2] USB A\n  [5] USB B\nUse a more specific name or pass the device index directly."},
       "Multiple devices match \"usb\":\n  [2] USB A\n  [5] USB B\nUse a more specific name or pass the device index "
       "directly.",
       "InvalidArg"},
      {e::DeviceIndexOutOfRange{}, "device index out of range. Call devices() to list available devices", "InvalidArg"},
      {e::NoMicrophone{}, "No microphone found. Check system audio input settings.", "GenericFailure"},
      {e::NoSpeaker{}, "No speaker found. Check system audio settings.", "GenericFailure"},
      {e::DeviceEnumerationFailed{"A backend-specific error has occurred: boom"},
       "Failed to enumerate devices: A backend-specific error has occurred: boom", "GenericFailure"},
      {e::AlreadyRunning{}, "audio stream is already running. Call stop() first.", "GenericFailure"},
      {e::StreamOpenFailed{"The requested stream configuration is not supported by the device."},
       "Failed to open audio stream: The requested stream configuration is not supported by the device.",
       "GenericFailure"},
      {e::SpeakerClosed{}, "Speaker stream is closed", "GenericFailure"},
      {e::UnsupportedVadSampleRate{44100}, "Silero VAD only supports sample rates 8000 and 16000", "InvalidArg"},
      {e::InvalidVadThreshold{1.5f}, "VAD threshold must be between 0.0 and 1.0", "InvalidArg"},
      {e::RuntimeInitFailed{{"dlopen failed"}},
       "kelvra: failed to initialize ONNX Runtime: dlopen failed. Either pass ort_library_path when constructing the "
       "VAD, set ORT_DYLIB_PATH to point to a valid ONNX Runtime library, or enable the `download-binaries` feature "
       "for zero-config builds.",
       "GenericFailure"},
      {e::RuntimeLoadFailed{"/x/lib.so", {"failed to load from `/x/lib.so`: dlopen failed"}},
       load_text("/x/lib.so", "failed to load from `/x/lib.so`: dlopen failed"), "GenericFailure"},
      {e::RuntimeLibraryPathInvalid{"rel/dir", kLibraryPathReason},
       load_text("rel/dir", "path does not exist or is not a regular file"), "GenericFailure"},
      {e::SessionBuilderFailed{{"no env"}}, "Failed to create ort session builder: no env", "GenericFailure"},
      {e::SessionThreadsFailed{{"bad"}}, "Failed to set ort threads: bad", "GenericFailure"},
      {e::ModelLoadFailed{"/m.onnx", {"File at `/m.onnx` does not exist"}},
       "Failed to load Silero VAD model from /m.onnx: File at `/m.onnx` does not exist", "GenericFailure"},
      {e::InferenceFailed{{"Invalid input name: x"}}, "Silero VAD inference failed: Invalid input name: x",
       "GenericFailure"},
      {e::TensorCreateFailed{"state", {"Invalid dimension #1"}}, "Failed to create state tensor: Invalid dimension #1",
       "GenericFailure"},
      {e::TensorExtractFailed{"trait_tensor", {"gone"}}, "Failed to extract trait_tensor tensor: gone",
       "GenericFailure"},
      {e::RuntimePidMismatch{1234, 98765},
       "ONNX Runtime was initialized in pid 1234 but is being used in pid 98765. Python's fork() start method is "
       "incompatible with ORT initialization. Use multiprocessing.set_start_method('spawn') or construct "
       "Microphone(vad='silero') inside each child process.",
       "GenericFailure"},
      {e::BackendError{"ort", "Silero output `output` missing from session run"},
       "ONNX backend error from ort: Silero output `output` missing from session run", "GenericFailure"},
  };
}

// Checks the message and status of each error before it is moved into the JavaScript conversion,
// then checks that the converted error keeps both and has a null cause.
TEST(AudioError, EveryVariantHasItsMessageAndCode) {
  auto all = cases();
  ASSERT_EQ(all.size(), std::variant_size_v<AudioError::Payload>);
  for (auto& c : all) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(napi_status_name(c.error.status()), c.code);
    NapiError js = audio_error_to_js_error(std::move(c.error));
    EXPECT_EQ(js.message, c.message);
    EXPECT_EQ(napi_status_name(js.status), c.code);
    EXPECT_EQ(js.cause, nullptr);
  }
}

TEST(AudioError, PayloadPlaceholdersAreNotRescanned) {
  // A query that itself holds "{}" must not swallow the detail.
  AudioError err = e::AmbiguousDevice{"{}", "detail"};
  // The payload is substituted once: the query's "{}" appears literally, followed by a colon, a
  // newline and the detail.
  EXPECT_EQ(err.message(), "Multiple devices match \"{}\":\ndetail");
}

// Statuses 0 to 22 have names; 23, 24, 1000 and -1 all give "Unknown".
TEST(NapiStatusNames, TableAndUnknown) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "Ok"},           {1, "InvalidArg"},        {2, "ObjectExpected"},
      {3, "StringExpected"}, {4, "NameExpected"},    {5, "FunctionExpected"},
      {6, "NumberExpected"}, {7, "BooleanExpected"}, {8, "ArrayExpected"},
      {9, "GenericFailure"}, {10, "PendingException"}, {11, "Cancelled"},
      {12, "EscapeCalledTwice"}, {13, "HandleScopeMismatch"}, {14, "CallbackScopeMismatch"},
      {15, "QueueFull"},     {16, "Closing"},        {17, "BigintExpected"},
      {18, "DateExpected"},  {19, "ArrayBufferExpected"}, {20, "DetachableArraybufferExpected"},
      {21, "WouldDeadlock"}, {22, "NoExternalBuffersAllowed"}, {23, "Unknown"},
      {24, "Unknown"},       {1000, "Unknown"},      {-1, "Unknown"},
  };
  for (const auto& [raw, name] : table) {
    // The raw integer goes through napi_status_from_int first, so out-of-range values are turned
    // into a status before any name is looked up.
    EXPECT_EQ(napi_status_name(napi_status_from_int(raw)), name) << raw;
  }
}

}  // namespace
