// Enumeration of the "devices" world (tests/alsa/README.md) and the naming rules of the host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa/hardware.hpp"
#include "alsa/host.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;
using D = DeviceDirection;

// Selects the world during namespace-scope initialization, before any test in this program runs;
// the comma expression discards the call's result and yields true, so the selection can sit in a
// constant.
const bool world_selected = (kelvra::test::use_alsa_world("devices"), true);

// One expected hint: its PCM name, its description or none, its direction, and the name
// audio_device_name must give for it.
struct Expected {
  std::string pcm;
  std::optional<std::string> description;
  DeviceDirection direction;
  std::string name;
};

// The order here is the order in which enumeration must return the devices; kt_nodesc has no
// description, so its expected name falls back to its PCM name.
const std::vector<Expected>& devices_world() {
  static const std::vector<Expected> list = {
      {"default", "Kelvra Test Default", D::Both, "Kelvra Test Default"},
      {"kt_mic_upper", "Mikrofon Ä", D::Input, "Mikrofon Ä"},
      {"kt_usb_a", "USB Audio A", D::Both, "USB Audio A"},
      {"kt_speaker", "Test Speaker", D::Output, "Test Speaker"},
      {"kt_mic_lower", "mikrofon ä", D::Input, "mikrofon ä"},
      {"kt_sigma", "ΟΔΟΣ Mic", D::Input, "ΟΔΟΣ Mic"},
      {"kt_usb_b", "USB Audio B", D::Both, "USB Audio B"},
      {"kt_file_in", "File Capture", D::Input, "File Capture"},
      {"kt_file_out", "File Playback", D::Output, "File Playback"},
      {"kt_nodesc", std::nullopt, D::Both, "kt_nodesc"},
      {"kt_probe_wide", "Probe Wide", D::Both, "Probe Wide"},
      {"kt_probe_fixed", "Probe Fixed 6ch 48k", D::Both, "Probe Fixed 6ch 48k"},
      {"kt_probe_48_96", "Probe 48k 96k", D::Both, "Probe 48k 96k"},
      {"kt_probe_44_48_96", "Probe 44k 48k 96k", D::Both, "Probe 44k 48k 96k"},
      {"kt_probe_2_8", "Probe 2 or 8 channels", D::Both, "Probe 2 or 8 channels"},
      {"kt_probe_many", "Probe 33-64 channels", D::Both, "Probe 33-64 channels"},
      {"kt_busy", "Busy Device", D::Both, "Busy Device"},
      {"kt_probe_buffer", "Probe Buffer 256-4096", D::Both, "Probe Buffer 256-4096"},
      {"kt_s16_only", "S16 Only", D::Both, "S16 Only"},
  };
  return list;
}

// The size is checked first under ASSERT so that the index loop below never reads past either
// vector; each record is then compared field by field.
void expect_world(const std::vector<AudioDevice>& devices, const AudioHost& host) {
  const auto& expected = devices_world();
  ASSERT_EQ(devices.size(), expected.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    // Tags every failure in this iteration with the PCM name, so a mismatch deep in the list is
    // easy to place.
    SCOPED_TRACE(expected[i].pcm);
    EXPECT_EQ(devices[i].pcm_name, expected[i].pcm);
    EXPECT_EQ(devices[i].description, expected[i].description);
    EXPECT_EQ(devices[i].direction, expected[i].direction);
    EXPECT_EQ(audio_device_name(devices[i]), expected[i].name);
    // Every device keeps ALSA's configuration alive through the host's one context.
    EXPECT_EQ(devices[i].context, host.context);
  }
}

TEST(Enumeration, HintsInAlsaOrderWithTheirTexts) {
  auto host = default_audio_host();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  auto devices = enumerate_audio_devices(*host);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  expect_world(*devices, *host);
}

// Two live hosts share one context. Once both drop their handles, the enumerated devices still
// hold it, so the third host must get that very context rather than a fresh one.
TEST(Enumeration, HostsShareOneContextWhileAnyLives) {
  auto first = default_audio_host();
  auto second = default_audio_host();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->context, second->context);
  auto devices = enumerate_audio_devices(*first);
  ASSERT_TRUE(devices.has_value());
  first->context.reset();
  second->context.reset();
  // The devices alone keep the configuration loaded; a new host joins their context.
  auto third = default_audio_host();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->context, devices->front().context);
}

// Each round ends with its host and devices destroyed, so the next round starts after the last
// handle is gone and must load the configuration again; three rounds catch a reload that only
// works once.
TEST(Enumeration, ConfigurationReloadsAfterTheLastHandleIsGone) {
  for (int round = 0; round < 3; ++round) {
    auto host = default_audio_host();
    ASSERT_TRUE(host.has_value()) << host.error().message();
    auto devices = enumerate_audio_devices(*host);
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), devices_world().size()) << "round " << round;
  }
}

// The default device is built apart from the hint list: its description is not the one the
// 'default' hint carries in devices_world, and its direction is DefaultOnly rather than Both.
TEST(Enumeration, DefaultDeviceAndHostId) {
  auto host = default_audio_host();
  ASSERT_TRUE(host.has_value());
  auto device = default_audio_device(*host);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->pcm_name, "default");
  EXPECT_EQ(device->description, "Default Audio Device");
  EXPECT_EQ(device->direction, D::DefaultOnly);
  EXPECT_EQ(device->context, host->context);
  EXPECT_EQ(audio_device_name(*device), "Default Audio Device");
  EXPECT_EQ(audio_host_id(), "alsa");
}

// Many threads, each with hosts of its own, enumerating while others take and drop the last
// context handle: every walk sees the same world and nothing races (run under ASan/UBSan).
TEST(Enumeration, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  // There is one failure list per thread, sized before any thread starts, so each thread writes
  // only its own slot and no vector grows while others use it.
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        auto host = default_audio_host();
        if (!host) {
          failures[t].push_back("host: " + host.error().message());
          continue;
        }
        auto devices = enumerate_audio_devices(*host);
        if (!devices) {
          failures[t].push_back("enumerate: " + devices.error());
          continue;
        }
        const auto& expected = devices_world();
        // A wrong size skips the per-entry compare, which indexes the devices by the expected
        // count and would otherwise run past a shorter list.
        if (devices->size() != expected.size()) {
          failures[t].push_back("size " + std::to_string(devices->size()));
          continue;
        }
        for (size_t i = 0; i < expected.size(); ++i) {
          const auto& d = (*devices)[i];
          if (d.pcm_name != expected[i].pcm || d.description != expected[i].description ||
              d.direction != expected[i].direction || audio_device_name(d) != expected[i].name) {
            failures[t].push_back("entry " + std::to_string(i) + " is " + d.pcm_name);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // This is checked only after every thread is joined; gtest streams the message only when the
  // expectation fails, so front() is never called on an empty list.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

// Builds a bare device with only a PCM name and an optional description; direction and context
// keep their defaults, which the name tests below do not need.
AudioDevice record(std::string pcm, std::optional<std::string> description) {
  AudioDevice device;
  device.pcm_name = std::move(pcm);
  device.description = std::move(description);
  return device;
}

// Worked example: "two CRs\r\r\nsecond" is cut at the LF and only the CR just before it is
// dropped, leaving one CR at the end of the name; a description with no LF at all is kept whole,
// even with a trailing CR.
TEST(DeviceName, FirstLineOfTheDescriptionOrThePcmName) {
  const struct {
    std::optional<std::string> description;
    std::string name;
  } cases[] = {
      {std::nullopt, "hw:CARD=0,DEV=0"},
      {"", "hw:CARD=0,DEV=0"},
      {"Card, PCM\nDirect hardware device without any conversions", "Card, PCM"},
      {"Windows line\r\nsecond", "Windows line"},
      // Only a CR right before the first LF goes.
      {"two CRs\r\r\nsecond", "two CRs\r"},
      {"trailing CR\r", "trailing CR\r"},
      {"inner\rCR\nsecond", "inner\rCR"},
      {"first\nsecond\nthird", "first"},
      // An empty first line is a name of its own, not a reason to fall back.
      {"\nsecond", ""},
      {"\r\nsecond", ""},
      {"no line feed", "no line feed"},
      {"Ünïcødé Mic\n2", "Ünïcødé Mic"},
  };
  // Every case uses the same PCM name, so a fallback shows up as exactly that string.
  for (const auto& c : cases) {
    EXPECT_EQ(audio_device_name(record("hw:CARD=0,DEV=0", c.description)), c.name)
        << (c.description ? *c.description : "<none>");
  }
}

// Going by the cases below, a HardwarePcm holds the card number, the device number, the card's
// name or none, and the playback and capture answers, each a flag for whether that side answered
// plus its name or none.
struct HardwareCase {
  const char* label;
  HardwarePcm pcm;
  // PCM names already listed by hints; an exact match suppresses that record.
  std::vector<std::string> hinted;
  // Expected records: PCM name, description, direction.
  std::vector<std::tuple<std::string, std::string, DeviceDirection>> devices;
};

// The fixed second lines of the hw and plughw descriptions; the first line is the card's name, a
// comma and the PCM's name.
const char* const kHw = "Direct hardware device without any conversions";
const char* const kPlug = "Hardware device with all software conversions";

TEST(HardwareDevices, NamesDescriptionsAndDirections) {
  // The name comes from playback when playback answered, and from capture otherwise. A missing
  // name becomes "Device" plus the device number, and a missing card name leaves the PCM name
  // alone. Direction is Both, Output or Input according to which sides answered, and no answer
  // adds nothing.
  const std::vector<HardwareCase> cases = {
      {"both directions",
       {1, 3, "HDA Intel", {true, "ALC892 Analog"}, {true, "capture name"}},
       {},
       {{"hw:CARD=1,DEV=3", std::string("HDA Intel, ALC892 Analog\n") + kHw, D::Both},
        {"plughw:CARD=1,DEV=3", std::string("HDA Intel, ALC892 Analog\n") + kPlug, D::Both}}},
      {"playback only",
       {0, 0, "Card", {true, "Out"}, {false, std::nullopt}},
       {},
       {{"hw:CARD=0,DEV=0", std::string("Card, Out\n") + kHw, D::Output},
        {"plughw:CARD=0,DEV=0", std::string("Card, Out\n") + kPlug, D::Output}}},
      {"capture only names from capture",
       {2, 7, "Card", {false, std::nullopt}, {true, "In"}},
       {},
       {{"hw:CARD=2,DEV=7", std::string("Card, In\n") + kHw, D::Input},
        {"plughw:CARD=2,DEV=7", std::string("Card, In\n") + kPlug, D::Input}}},
      {"missing info name",
       {0, 12, "Card", {true, std::nullopt}, {true, "ignored"}},
       {},
       {{"hw:CARD=0,DEV=12", std::string("Card, Device 12\n") + kHw, D::Both},
        {"plughw:CARD=0,DEV=12", std::string("Card, Device 12\n") + kPlug, D::Both}}},
      {"unreadable card name",
       {0, 1, std::nullopt, {true, "PCM"}, {false, std::nullopt}},
       {},
       {{"hw:CARD=0,DEV=1", std::string("PCM\n") + kHw, D::Output},
        {"plughw:CARD=0,DEV=1", std::string("PCM\n") + kPlug, D::Output}}},
      {"no answer", {0, 0, "Card", {false, std::nullopt}, {false, std::nullopt}}, {}, {}},
      {"hw already hinted",
       {0, 0, "Card", {true, "PCM"}, {true, "PCM"}},
       {"default", "hw:CARD=0,DEV=0", "hw:CARD=0,DEV=1"},
       {{"plughw:CARD=0,DEV=0", std::string("Card, PCM\n") + kPlug, D::Both}}},
      {"both already hinted",
       {0, 0, "Card", {true, "PCM"}, {true, "PCM"}},
       {"plughw:CARD=0,DEV=0", "hw:CARD=0,DEV=0"},
       {}},
      // Only an exact PCM name counts as the same device.
      {"similar hint",
       {0, 0, "Card", {true, "PCM"}, {false, std::nullopt}},
       {"hw:0,0", "HW:CARD=0,DEV=0", "plughw:CARD=0,DEV=00"},
       {{"hw:CARD=0,DEV=0", std::string("Card, PCM\n") + kHw, D::Output},
        {"plughw:CARD=0,DEV=0", std::string("Card, PCM\n") + kPlug, D::Output}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<AudioDevice> devices;
    // A record already in the vector must survive at the front, which shows the function appends
    // and never clears.
    devices.push_back(record("before", "kept first"));
    // A null context is enough here, since these records are only compared.
    append_hardware_devices(devices, c.hinted, c.pcm, nullptr);
    ASSERT_EQ(devices.size(), c.devices.size() + 1);
    EXPECT_EQ(devices[0].pcm_name, "before");
    for (size_t i = 0; i < c.devices.size(); ++i) {
      const auto& [pcm, description, direction] = c.devices[i];
      EXPECT_EQ(devices[i + 1].pcm_name, pcm);
      EXPECT_EQ(devices[i + 1].description, description);
      EXPECT_EQ(devices[i + 1].direction, direction);
    }
  }
}

// Both the hw and the plughw record are named by the first line of their description, made of the
// card and PCM names, not by PCM names such as hw:CARD=0,DEV=0.
TEST(HardwareDevices, DisplayNameIsCardAndPcmNotThePcmName) {
  std::vector<AudioDevice> devices;
  append_hardware_devices(devices, {}, {0, 0, "USB Mic", {false, std::nullopt}, {true, "USB Audio"}}, nullptr);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(audio_device_name(devices[0]), "USB Mic, USB Audio");
  EXPECT_EQ(audio_device_name(devices[1]), "USB Mic, USB Audio");
}

// The check covers the whole byte string, with its length taken from the string and not from the
// first NUL, so a NUL byte in the middle still counts as valid.
TEST(Utf8, ValidityTable) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"Ä ä Σ ς 🎤", true},
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xFF", false},
      {"\xC3", false},                 // truncated
      {"\xC3(", false},                // bad continuation
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xF0\x80\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                 // lone continuation
      {"ok\xE2\x82", false},           // truncated at the end
      {std::string("nul\0inside", 10), true},
  };
  // PrintToString shows the bytes escaped, so a failing case can be read in the log.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
