// Worlds at the edges: a configuration that lists nothing, and one that ALSA cannot load. One process
// can load only one configuration, so each case re-runs this program in a child with its world.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "alsa/host.hpp"
#include "alsa/probe.hpp"
#include "alsa_world.hpp"

namespace {

using namespace kelvra::alsa;

// Runs the named test of this program in a child process whose ALSA world is `world`.
void run_in_world(const std::string& world, const std::string& test) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kelvra::test::use_alsa_world(world);
    setenv("KELVRA_ALSA_EDGE_CHILD", "1", 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << test;
  EXPECT_EQ(WEXITSTATUS(status), 0) << test << " failed in world " << world;
}

bool in_child() { return std::getenv("KELVRA_ALSA_EDGE_CHILD") != nullptr; }

TEST(WorldEdges, EmptyWorldListsNothingButHasTheDefault) {
  if (!in_child()) return run_in_world("empty", "WorldEdges.EmptyWorldListsNothingButHasTheDefault");
  auto host = default_audio_host();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  auto devices = enumerate_audio_devices(*host);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  auto device = default_audio_device(*host);
  ASSERT_TRUE(device.has_value());
  auto format = probe_default_stream_format(device->pcm_name, StreamDirection::Capture);
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_EQ(format->channels, 2);
  EXPECT_EQ(format->sample_rate, 44100u);
}

TEST(WorldEdges, UnloadableConfigurationFailsTheHost) {
  if (!in_child()) return run_in_world("broken", "WorldEdges.UnloadableConfigurationFailsTheHost");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto host = default_audio_host();
    ASSERT_FALSE(host.has_value());
    EXPECT_TRUE(host.error().is<kelvra::audio_error::DeviceEnumerationFailed>());
    EXPECT_EQ(host.error().message(),
              "Failed to enumerate devices: A backend-specific error has occurred: ALSA function "
              "'snd_config_update' failed with error 'Invalid argument (22)'");
    EXPECT_EQ(host.error().status(), kelvra::NapiStatus::GenericFailure);
  }
}

}  // namespace
