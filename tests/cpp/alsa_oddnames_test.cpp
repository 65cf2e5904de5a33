// Hint texts that are not valid UTF-8 and unusual IOIDs, from the "oddnames" world.
#include <gtest/gtest.h>

#include "alsa/host.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;

const bool world_selected = (kelvra::test::use_alsa_world("oddnames"), true);

TEST(OddNames, InvalidTextCountsAsMissing) {
  auto host = default_audio_host();
  ASSERT_TRUE(host.has_value());
  auto devices = enumerate_audio_devices(*host);
  ASSERT_TRUE(devices.has_value());
  // The hint whose NAME is not valid UTF-8 is skipped altogether.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].pcm_name, "o_bad_desc");
  EXPECT_EQ((*devices)[0].description, std::nullopt);
  EXPECT_EQ((*devices)[0].direction, DeviceDirection::Output);
  EXPECT_EQ(audio_device_name((*devices)[0]), "o_bad_desc");

  EXPECT_EQ((*devices)[1].pcm_name, "o_odd_ioid");
  EXPECT_EQ((*devices)[1].direction, DeviceDirection::Both);
  EXPECT_EQ(audio_device_name((*devices)[1]), "Odd IOID");

  EXPECT_EQ((*devices)[2].pcm_name, "o_unicode");
  EXPECT_EQ((*devices)[2].direction, DeviceDirection::Input);
  EXPECT_EQ(audio_device_name((*devices)[2]), "Ünïcødé 🎤 Mic");
}

}  // namespace
