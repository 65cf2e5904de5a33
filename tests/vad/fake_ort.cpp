// A stand-in for the ONNX Runtime library, built in several variants (see CMakeLists.txt) so the
// loader's refusals can be shown without a broken real runtime: a version that is too old or has
// no minor field, an entry point that hands out nothing, a runtime with no table for our version;
// and versions that pass the check, whose start-up then succeeds without a single runtime call.
#include <cstdint>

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
