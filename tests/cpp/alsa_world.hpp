// Selects one of the test ALSA worlds (tests/alsa/README.md) for this test process. ALSA reads its
// configuration once per process, so this must run before the first ALSA call; each test program
// is a process of its own, so one world per program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace kelvra::test {

inline std::string alsa_world_path(const std::string& name) {
  return std::string(KELVRA_TEST_ALSA_DIR) + "/" + name + ".conf";
}

// Sets ALSA_CONFIG_PATH to <build>/tests/alsa/<name>.conf. A missing file ends the program with a
// message rather than letting every test fail on an empty device list.
inline void use_alsa_world(const std::string& name) {
  const std::string path = alsa_world_path(name);
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "ALSA test world '%s' not found at %s: build the tests first\n", name.c_str(), path.c_str());
    std::exit(2);
  }
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

}  // namespace kelvra::test
