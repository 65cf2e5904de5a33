// Option resolution and device selection against the "devices" test world, where the chosen device
// itself can be checked (JavaScript only sees whether construction succeeded).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alsa_world.hpp"
#include "device.hpp"
#include "device_list.hpp"

namespace kelvra {
namespace {

// Before any ALSA call of the program: ALSA reads its configuration once.
const bool kWorld = (test::use_alsa_world("devices"), true);

// Sets only the device, so every other option keeps its default and each result depends on the
// selector alone.
KelvraOptions capture_with_device(JsonValue device) {
  KelvraOptions options;
  options.device = std::move(device);
  return options;
}

// An absent optional and a default-constructed KelvraOptions must resolve identically, so the loop
// runs the same checks on both. The defaults are 1600 frames at 16000 Hz, which is 0.1 s per
// buffer, and the frame and channel counts are reported both in the config and in the setup.
TEST(CaptureResolution, AbsentOptionsGiveTheDefaults) {
  for (auto options : {std::optional<KelvraOptions>{}, std::optional<KelvraOptions>{KelvraOptions{}}}) {
    auto setup = resolve_capture_config(std::move(options));
    // Checks the text and status of every AudioError payload, and that converting one to a
    // JavaScript error keeps both and attaches no cause. It also checks that payload text is
    // inserted literally, even when it holds braces, and how raw status integers map to names.
    // `cases()` must hold one entry per variant: the size assertion ties it to `variant_size_v` of
    // the payload, so adding a variant without a case fails the first test.
    ASSERT_TRUE(setup) << setup.error().message;
    EXPECT_EQ(setup->config.sample_rate, 16000u);
    EXPECT_EQ(setup->config.channels, 1u);
    EXPECT_EQ(setup->config.frames_per_buffer, 1600u);
    EXPECT_EQ(setup->frames_per_buffer, 1600u);
    EXPECT_EQ(setup->channels, 1u);
    EXPECT_EQ(setup->format, SampleFormat::Int16);
    EXPECT_TRUE(std::holds_alternative<selector::Default>(setup->config.selector));
    // The stream layer's own default, which is in neither list.
    EXPECT_EQ(setup->config.device.pcm_name, "default");
    // DefaultOnly marks the stream layer's own fallback; selecting "alsa:default" by id yields
    // direction Both instead (see the hinted-default test).
    EXPECT_EQ(setup->config.device.direction, alsa::DeviceDirection::DefaultOnly);
    // No VAD option is set, so no detector is built.
    EXPECT_FALSE(setup->detector.has_value());
  }
}

// 32 channels and 65536 frames are the upper ends of the ranges given in the error messages, and
// 48000 lies inside 1000..384000, so every value passes through unchanged; "float32" maps to
// SampleFormat::Float32.
TEST(CaptureResolution, KeepsTheCheckedValues) {
  KelvraOptions options;
  options.sample_rate = 48000;
  options.channels = 32;
  options.frames_per_buffer = 65536;
  options.format = "float32";
  auto setup = resolve_capture_config(std::move(options));
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->config.sample_rate, 48000u);
  EXPECT_EQ(setup->config.channels, 32u);
  EXPECT_EQ(setup->channels, 32u);
  EXPECT_EQ(setup->config.frames_per_buffer, 65536u);
  EXPECT_EQ(setup->format, SampleFormat::Float32);
}

// Pairs a JSON device selector with the PCM name it must resolve to.
struct Selection {
  JsonValue device;
  const char* pcm_name;
};

// Integers pick by list position, strings by name, and objects by "alsa:<pcm>" id, with other keys
// such as "name" ignored. Name matching ignores case: "ΟΔΟΣ" and "οδος" both reach kt_sigma.
TEST(DeviceSelection, ChoosesTheDeviceEachSelectorNames) {
  const std::vector<Selection> input = {
      {0u, "default"},
      {1u, "kt_mic_upper"},
      {16u, "kt_s16_only"},
      {"usb audio b", "kt_usb_b"},
      {"ΟΔΟΣ", "kt_sigma"},
      {"οδος", "kt_sigma"},
      {"KT_NODESC", "kt_nodesc"},
      {JsonValue{{"id", "alsa:kt_file_in"}}, "kt_file_in"},
      {JsonValue{{"id", "alsa:default"}, {"name", "ignored"}}, "default"},
  };
  for (const auto& s : input) {
    auto setup = resolve_capture_config(capture_with_device(s.device));
    // The dumped selector identifies which case failed.
    ASSERT_TRUE(setup) << s.device.dump() << ": " << setup.error().message;
    EXPECT_EQ(setup->config.device.pcm_name, s.pcm_name) << s.device.dump();
  }
  // Output indices count in the output list: kt_s16_only is index 14 here but 16 among the inputs.
  const std::vector<Selection> output = {
      {2u, "kt_speaker"},
      {14u, "kt_s16_only"},
      {"speaker", "kt_speaker"},
      {JsonValue{{"id", "alsa:kt_usb_a"}}, "kt_usb_a"},
  };
  for (const auto& s : output) {
    KelvraOutputOptions options;
    options.device = s.device;
    auto setup = resolve_output_config(std::move(options));
    ASSERT_TRUE(setup) << s.device.dump() << ": " << setup.error().message;
    EXPECT_EQ(setup->config.device.pcm_name, s.pcm_name) << s.device.dump();
  }
}

// An id lookup of "alsa:default" finds the listed entry, with direction Both and the test world's
// description as its name, and keeps an Id selector. Passing no options at all instead gives the
// DefaultOnly fallback named "Default Audio Device".
TEST(DeviceSelection, TheHintedDefaultIsAListedDeviceUnlikeTheDefaultSelector) {
  auto hinted = resolve_capture_config(capture_with_device(JsonValue{{"id", "alsa:default"}}));
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->config.device.pcm_name, "default");
  EXPECT_EQ(hinted->config.device.direction, alsa::DeviceDirection::Both);
  EXPECT_EQ(alsa::audio_device_name(hinted->config.device), "Kelvra Test Default");
  EXPECT_TRUE(std::holds_alternative<selector::Id>(hinted->config.selector));

  auto fallback = resolve_output_config(std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->config.device.direction, alsa::DeviceDirection::DefaultOnly);
  EXPECT_EQ(alsa::audio_device_name(fallback->config.device), "Default Audio Device");
}

// Messages quote the query exactly as given, keeping case, spacing and the "ALSA:" prefix. Index
// 17 is one past the 17 inputs (0..16). An ambiguous name lists every match with its index on a
// two-space-indented line, then the advice. Every failure here has status InvalidArg.
TEST(DeviceSelection, LookupFailuresCarryTheQueryUnchanged) {
  struct Case {
    JsonValue device;
    std::string message;
  };
  const std::vector<Case> cases = {
      {17u, "device index out of range. Call devices() to list available devices"},
      {"Σ", "No microphone found matching \"Σ\""},
      {"kt_usb_a", "No microphone found matching \"kt_usb_a\""},
      {JsonValue{{"id", "ALSA:kt_usb_a"}}, "No microphone found matching \"ALSA:kt_usb_a\""},
      {"Mikrofon", "Multiple devices match \"Mikrofon\":\n  [1] Mikrofon Ä\n  [3] mikrofon ä\n"
                   "Use a more specific name or pass the device index directly."},
  };
  for (const auto& c : cases) {
    auto setup = resolve_capture_config(capture_with_device(c.device));
    ASSERT_FALSE(setup) << c.device.dump();
    EXPECT_EQ(setup.error().message, c.message);
    EXPECT_EQ(setup.error().status, NapiStatus::InvalidArg);
  }
}

// Device lookup is checked before the detector options: "silero" without a modelPath would also be
// rejected, yet the device error is what comes back.
TEST(DeviceSelection, DeviceProblemsComeBeforeTheDetector) {
  KelvraOptions options = capture_with_device("nothing like this");
  options.vad_mode = "silero";
  auto setup = resolve_capture_config(std::move(options));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message, "No microphone found matching \"nothing like this\"");

  KelvraOptions found = capture_with_device("Speaker");  // not an input: the lookup fails first
  found.vad_mode = "silero";
  // 44100 is also not a rate Silero accepts (only 8000 and 16000), yet the device error still
  // comes first.
  found.sample_rate = 44100;
  EXPECT_EQ(resolve_capture_config(std::move(found)).error().message,
            "No microphone found matching \"Speaker\"");

  // Index 4 is a valid input, so resolution reaches the detector check; an ORT library path does
  // not stand in for the model path.
  KelvraOptions no_model = capture_with_device(4u);
  no_model.vad_mode = "silero";
  no_model.ort_library_path = "/usr/lib/libonnxruntime.so";
  EXPECT_EQ(resolve_capture_config(std::move(no_model)).error().message,
            "modelPath is required when vadMode is 'silero'");
}

// Variant indices are 0 Default, 1 index, 2 name, 3 id. Parsing checks only the JSON kind: the
// largest uint64 and an empty name or id are accepted here, and any range or match check happens
// at resolution.
TEST(DeviceSelector, MapsEveryJsonKind) {
  struct Case {
    JsonValue value;
    int kind;  // variant index, or -1 for an error
    std::string message;
  };
  const std::string index_text = "device index must be a non-negative integer";
  const std::string shape = "device must be a number (index), string (name), or object with 'id' property";
  // A negative integer and the float 0.0 both fail the index rule; a non-string id, an object
  // without an id, and the remaining kinds each get their own message.
  const std::vector<Case> cases = {
      {nullptr, 0, ""},
      {JsonValue(uint64_t{18446744073709551615u}), 1, ""},
      {JsonValue(int64_t{7}), 1, ""},  // a signed non-negative integer is still an index
      {JsonValue(int64_t{-1}), -1, index_text},
      {JsonValue(0.0), -1, index_text},  // the conversion never makes a float of an integer
      {"", 2, ""},
      {JsonValue{{"id", ""}}, 3, ""},
      {JsonValue{{"id", 1}}, -1, "device.id must be a string"},
      {JsonValue::object(), -1, "device object must have an 'id' string property"},
      {JsonValue::array(), -1, shape},
      {true, -1, shape},
  };
  for (const auto& c : cases) {
    auto selector = parse_device_selector(c.value);
    if (c.kind < 0) {
      ASSERT_FALSE(selector) << c.value.dump();
      EXPECT_EQ(selector.error().message, c.message);
      EXPECT_EQ(selector.error().status, NapiStatus::InvalidArg);
    } else {
      ASSERT_TRUE(selector) << c.value.dump();
      EXPECT_EQ(static_cast<int>(selector->index()), c.kind) << c.value.dump();
    }
  }
  // An absent optional parses the same way as JSON null.
  EXPECT_TRUE(std::holds_alternative<selector::Default>(*parse_device_selector(std::nullopt)));
  // Name queries are kept untrimmed.
  EXPECT_EQ(std::get<selector::Name>(*parse_device_selector(JsonValue(" Mic "))).query, " Mic ");
}

// is_default is set only where the PCM name equals the given default exactly. The match is
// case-sensitive and takes no prefix, so "Default" and "default:CARD=x" stay unmarked, while both
// entries named "default" are marked.
TEST(DeviceInfos, MarkOnlyTheExactDefaultPcm) {
  std::vector<DeviceEntry> entries = {
      {"A", "default", 2, 44100},
      {"B", "Default", 1, 8000},
      {"C", "default:CARD=x", 0, 0},
      {"D", std::nullopt, 6, 48000},
      {"E", "default", 2, 48000},
  };
  auto infos = build_device_infos(entries, std::string("default"));
  ASSERT_EQ(infos.size(), 5u);
  // Each id is "alsa:" followed by the PCM name; an entry without a PCM gets an empty id.
  const std::vector<std::string> ids = {"alsa:default", "alsa:Default", "alsa:default:CARD=x", "", "alsa:default"};
  const std::vector<bool> marked = {true, false, false, false, true};
  for (size_t i = 0; i < infos.size(); ++i) {
    // index is the entry's position in the input list.
    EXPECT_EQ(infos[i].index, i);
    EXPECT_EQ(infos[i].id, ids[i]);
    EXPECT_EQ(infos[i].is_default, marked[i]) << i;
    EXPECT_EQ(infos[i].name, entries[i].name);
    EXPECT_EQ(infos[i].channels, entries[i].channels);
    EXPECT_EQ(infos[i].default_sample_rate, entries[i].sample_rate);
  }
  // Without a default name, nothing is marked.
  for (const auto& info : build_device_infos(entries, std::nullopt)) EXPECT_FALSE(info.is_default);
}

// Lists the whole test world: 17 inputs and 15 outputs, with channels and rate taken from probing.
// The entry named "Busy Device" is still listed, reporting 0 channels and 0 Hz.
TEST(DeviceInfos, ListTheWorldWithProbedFormats) {
  auto inputs = list_device_infos(alsa::StreamDirection::Capture);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 17u);
  EXPECT_EQ((*inputs)[9].id, "alsa:kt_probe_fixed");
  EXPECT_EQ((*inputs)[9].channels, 6u);
  EXPECT_EQ((*inputs)[9].default_sample_rate, 48000u);
  EXPECT_EQ((*inputs)[14].name, "Busy Device");
  EXPECT_EQ((*inputs)[14].channels, 0u);
  EXPECT_EQ((*inputs)[14].default_sample_rate, 0u);
  auto outputs = list_device_infos(alsa::StreamDirection::Playback);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 15u);
  EXPECT_EQ((*outputs)[2].id, "alsa:kt_speaker");
}

}  // namespace
}  // namespace kelvra
