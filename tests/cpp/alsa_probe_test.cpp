// The default-format probe against the kelvratest devices of the "devices" world, whose hardware
// spaces are chosen to exercise each ranking rule.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

#include "alsa/probe.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;

const bool world_selected = (kelvra::test::use_alsa_world("devices"), true);

struct ProbeCase {
  const char* pcm;
  uint16_t channels;
  uint32_t rate;
  SampleFormatClass format_class;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.pcm; }

class ProbeChoice : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeChoice, BothDirections) {
  const auto& c = GetParam();
  for (auto direction : {StreamDirection::Capture, StreamDirection::Playback}) {
    auto format = probe_default_stream_format(c.pcm, direction);
    ASSERT_TRUE(format.has_value()) << c.pcm << ": " << format.error();
    EXPECT_EQ(format->channels, c.channels) << c.pcm;
    EXPECT_EQ(format->sample_rate, c.rate) << c.pcm;
    EXPECT_EQ(format->format_class, c.format_class) << c.pcm;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProbeChoice,
    testing::Values(
        // 1..8 channels, 8000..192000 continuous, S16/S32/FLOAT: stereo wins over 8, float over S32.
        ProbeCase{"kt_probe_wide", 2, 44100, SampleFormatClass::F32},
        // Only one choice, not 2 channels: taken as it is.
        ProbeCase{"kt_probe_fixed", 6, 48000, SampleFormatClass::F32},
        // Two fixed rates without 44100: the higher one.
        ProbeCase{"kt_probe_48_96", 2, 96000, SampleFormatClass::F32},
        // 44100 among fixed rates beats the higher ones.
        ProbeCase{"kt_probe_44_48_96", 2, 44100, SampleFormatClass::F32},
        // 2 and 8 channels: 2, not the largest.
        ProbeCase{"kt_probe_2_8", 2, 48000, SampleFormatClass::F32},
        // S16 only: the class falls back; two fixed rates, no 44100.
        ProbeCase{"kt_s16_only", 2, 48000, SampleFormatClass::S16},
        // The full kelvratest space and the file plugin over null.
        ProbeCase{"default", 2, 44100, SampleFormatClass::F32},
        ProbeCase{"kt_file_in", 2, 44100, SampleFormatClass::F32}),
    [](const auto& info) {
      std::string name = info.param.pcm;
      for (char& ch : name)
        if (ch == '-' || ch == '.') ch = '_';
      return name;
    });

TEST(Probe, ReportsTheUnrestrictedBufferRange) {
  auto format = probe_default_stream_format("kt_probe_buffer", StreamDirection::Capture);
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_EQ(format->buffer_size_min, 256u);
  EXPECT_EQ(format->buffer_size_max, 4096u);
  EXPECT_EQ(format->channels, 2);
  EXPECT_EQ(format->sample_rate, 48000u);
}

TEST(Probe, FailsWhereNoCandidateOrNoOpen) {
  const struct {
    const char* pcm;
    const char* error;
  } cases[] = {
      // Smallest channel count above 32: no count is considered, so nothing is left to choose.
      {"kt_probe_many", nullptr},
      // A device held elsewhere fails at once (non-blocking open) rather than waiting.
      {"kt_busy", "ALSA function 'snd_pcm_open' failed with error 'Device or resource busy (16)'"},
      {"kt_no_such_pcm", "ALSA function 'snd_pcm_open' failed with error 'No such file or directory (2)'"},
  };
  for (const auto& c : cases) {
    for (auto direction : {StreamDirection::Capture, StreamDirection::Playback}) {
      auto format = probe_default_stream_format(c.pcm, direction);
      ASSERT_FALSE(format.has_value()) << c.pcm;
      if (c.error) {
        EXPECT_EQ(format.error(), c.error) << c.pcm;
      }
    }
  }
}

size_t open_descriptor_count() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Every probe opens a PCM (kelvratest holds a timerfd); success or failure, it must be closed again.
TEST(Probe, ClosesThePcmOnEveryOutcome) {
  const char* pcms[] = {"kt_probe_wide", "kt_probe_many", "kt_busy", "kt_file_in", "kt_file_out"};
  for (const char* pcm : pcms) (void)probe_default_stream_format(pcm, StreamDirection::Playback);
  const size_t before = open_descriptor_count();
  for (int round = 0; round < 20; ++round) {
    for (const char* pcm : pcms) {
      (void)probe_default_stream_format(pcm, StreamDirection::Capture);
      (void)probe_default_stream_format(pcm, StreamDirection::Playback);
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
