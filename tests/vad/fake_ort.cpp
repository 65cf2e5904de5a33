// A stand-in for the ONNX Runtime library, built in several variants (see CMakeLists.txt) so the
// loader's refusals can be shown without a broken real runtime: a version that is too old or has
// no minor field, an entry point that hands out nothing, a runtime with no table for our version;
// and versions that pass the check, whose start-up then succeeds without a single runtime call; one
// of those stops inside dlopen until the test lets it go.
#include <cstdint>

#ifdef FAKE_ORT_HOLD_LOAD
#include <dlfcn.h>

// Holds the load inside dlopen for as long as the test program's kelvra_fake_ort_hold_load, if it
// exports one, does not return.
__attribute__((constructor)) static void hold_load() {
  if (auto hold = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "kelvra_fake_ort_hold_load"))) hold();
}
#endif

namespace {

struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

const void* fake_get_api(uint32_t) {
#ifdef FAKE_ORT_NO_API
  return nullptr;
#else
  // Only looked at for being there: nothing in it is ever called.
  static const void* table[128] = {};
  return table;
#endif
}

const char* fake_version() { return FAKE_ORT_VERSION; }

const ApiBase kBase = {fake_get_api, fake_version};

}  // namespace

#ifndef FAKE_ORT_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() {
#ifdef FAKE_ORT_NO_BASE
  return nullptr;
#else
  return &kBase;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int kelvra_fake_ort_without_entry() {
  return kBase.get_version_string != nullptr;
}
#endif
