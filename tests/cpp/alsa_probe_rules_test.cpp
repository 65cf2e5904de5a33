// One rule of the default-format ranking per device of the "probe" world (tests/alsa/probe.conf.in).
#include <gtest/gtest.h>

#include <string>

#include "alsa/probe.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;
using C = SampleFormatClass;

// Selecting the world in a static initializer runs before any test, so every case here probes the
// devices of the "probe" configuration; the bool only gives the call a place to run.
const bool world_selected = (kelvra::test::use_alsa_world("probe"), true);

// One expected outcome per device: the channel count, sample rate and sample format class the
// default-format probe must pick.
struct RuleCase {
  const char* pcm;
  uint16_t channels;
  uint32_t rate;
  SampleFormatClass format_class;
};

// Makes gtest print just the device name for a failing case, rather than the struct's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.pcm; }

class ProbeRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ProbeRule, Choice) {
  const auto& c = GetParam();
  // Only the capture direction is probed, so each case checks its ranking rule in that one
  // direction.
  auto format = probe_default_stream_format(c.pcm, StreamDirection::Capture);
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_EQ(format->channels, c.channels);
  EXPECT_EQ(format->sample_rate, c.rate);
  EXPECT_EQ(format->format_class, c.format_class);
}

// The name generator makes each device name the test's name; gtest accepts it because these names
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ProbeRule,
                         testing::Values(RuleCase{"p_u8_s16", 2, 48000, C::S16},
                                         RuleCase{"p_s24_u32", 2, 48000, C::U32},
                                         RuleCase{"p_u16_u24_s24", 2, 48000, C::S24},
                                         RuleCase{"p_s8_f64", 2, 48000, C::F64},
                                         RuleCase{"p_float_be", 2, 48000, C::F32},
                                         RuleCase{"p_ch_1_3", 1, 48000, C::F32},
                                         RuleCase{"p_ch_3_4", 4, 48000, C::F32},
                                         RuleCase{"p_ch_30_40", 32, 48000, C::F32},
                                         RuleCase{"p_ch_before_class", 2, 48000, C::F32},
                                         RuleCase{"p_cont_8_44", 2, 44100, C::F32},
                                         RuleCase{"p_cont_48_96", 2, 96000, C::F32},
                                         RuleCase{"p_odd_rates", 2, 9000, C::F32},
                                         RuleCase{"p_one_odd_rate", 2, 22222, C::F32},
                                         RuleCase{"p_rates_no_44", 2, 192000, C::F32}),
                         [](const auto& info) { return std::string(info.param.pcm); });

}  // namespace
