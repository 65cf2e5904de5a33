// A runtime library of our own that stands between kelvra and the real ONNX Runtime: it hands out
// the real runtime's API table with the slots kelvra uses replaced by forwarders that count every
// handle given out and taken back, per kind, and that can make the n-th call of a slot fail with a
// status made by the real CreateStatus. Loaded through ortLibraryPath like any runtime; a test
// reaches the counters by opening the same file and looking up the kelvra_counting_ort_* functions.
//
// The sanitizers' leak check cannot do this job: the runtime's own allocations are suppressed,
// so a value, type information, status or session that we forget would go unseen.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>

#include "vad/ort_api.hpp"

namespace {

using namespace kelvra::vad::ort;

// Keep in step with CountedKind in tests/vad/vad_test_support.hpp.
enum Kind : int {
  kStatus,
  kEnv,
  kSessionOptions,
  kSession,
  kValue,
  kMemoryInfo,
  kTypeInfo,
  kName,  // a name buffer from SessionGetInputName / SessionGetOutputName, freed with AllocatorFree
  kKindCount,
  kNoKind = -1,
};

// Slots copied from the real table; every slot kelvra uses lies below this.
constexpr size_t kSlotCount = 128;
constexpr size_t kCreateStatus = 0;
using CreateStatusFn = OrtStatus* (*)(int code, const char* message);
constexpr int kOrtFail = 1;

std::atomic<uint64_t> g_made[kKindCount];
std::atomic<uint64_t> g_released[kKindCount];
std::atomic<uint64_t> g_calls[kSlotCount];

std::mutex g_fail_mutex;
size_t g_fail_slot = kSlotCount;
uint64_t g_fail_call = 0;
std::string g_fail_message;

const ApiBase* g_real_base = nullptr;
const void* const* g_real_table = nullptr;
const void* g_table[kSlotCount];

void made(int kind) { g_made[kind].fetch_add(1, std::memory_order_relaxed); }
void released(int kind) { g_released[kind].fetch_add(1, std::memory_order_relaxed); }

template <typename Fn>
Fn real(size_t slot) {
  return reinterpret_cast<Fn>(g_real_table[slot]);
}

// Counts the call and, when it is the one that was asked for, gives the status it must fail with.
OrtStatus* injected_failure(size_t slot) {
  const uint64_t call = g_calls[slot].fetch_add(1, std::memory_order_relaxed) + 1;
  std::string message;
  {
    std::lock_guard lock(g_fail_mutex);
    if (slot != g_fail_slot || call != g_fail_call) return nullptr;
    g_fail_slot = kSlotCount;
    message = g_fail_message;
  }
  OrtStatus* status = real<CreateStatusFn>(kCreateStatus)(kOrtFail, message.c_str());
  if (status != nullptr) made(kStatus);
  return status;
}

// A status-returning slot whose last parameter, when OutKind is a kind, receives a new handle.
template <size_t Slot, typename Fn, int OutKind = kNoKind>
struct Forward;
template <size_t Slot, int OutKind, typename... A>
struct Forward<Slot, OrtStatus* (*)(A...), OutKind> {
  static OrtStatus* call(A... args) {
    if (OrtStatus* failure = injected_failure(Slot)) return failure;
    OrtStatus* status = real<OrtStatus* (*)(A...)>(Slot)(args...);
    if (status != nullptr) {
      made(kStatus);
      return status;
    }
    if constexpr (OutKind != kNoKind) {
      auto out = std::get<sizeof...(A) - 1>(std::tie(args...));
      if (out != nullptr && *out != nullptr) made(OutKind);
    }
    return nullptr;
  }
};

template <size_t Slot, int ReleasedKind, typename T>
void release(T* handle) {
  g_calls[Slot].fetch_add(1, std::memory_order_relaxed);
  if (handle != nullptr) released(ReleasedKind);
  real<void (*)(T*)>(Slot)(handle);
}

// Run fills the caller's output array; every value it leaves there is the caller's to release.
OrtStatus* run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
               const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
               size_t output_count, OrtValue** outputs) {
  if (OrtStatus* failure = injected_failure(slot::kRun)) return failure;
  OrtStatus* status = real<slot::Run>(slot::kRun)(session, options, input_names, inputs, input_count, output_names,
                                                  output_count, outputs);
  if (status != nullptr) made(kStatus);
  for (size_t i = 0; outputs != nullptr && i < output_count; ++i) {
    if (outputs[i] != nullptr) made(kValue);
  }
  return status;
}

OrtStatus* allocator_free(OrtAllocator* allocator, void* p) {
  if (OrtStatus* failure = injected_failure(slot::kAllocatorFree)) return failure;
  OrtStatus* status = real<slot::AllocatorFree>(slot::kAllocatorFree)(allocator, p);
  if (status != nullptr) {
    made(kStatus);
  } else if (p != nullptr) {
    released(kName);
  }
  return status;
}

void build_table() {
  std::memcpy(g_table, g_real_table, sizeof g_table);
  auto put = [](size_t index, auto fn) { g_table[index] = reinterpret_cast<const void*>(fn); };
  put(slot::kCreateEnv, &Forward<slot::kCreateEnv, slot::CreateEnv, kEnv>::call);
  put(slot::kEnableTelemetryEvents, &Forward<slot::kEnableTelemetryEvents, slot::EnableTelemetryEvents>::call);
  put(slot::kCreateSession, &Forward<slot::kCreateSession, slot::CreateSession, kSession>::call);
  put(slot::kRun, &run);
  put(slot::kCreateSessionOptions, &Forward<slot::kCreateSessionOptions, slot::CreateSessionOptions, kSessionOptions>::call);
  put(slot::kSetIntraOpNumThreads, &Forward<slot::kSetIntraOpNumThreads, slot::SetIntraOpNumThreads>::call);
  put(slot::kSessionGetInputCount, &Forward<slot::kSessionGetInputCount, slot::SessionGetCount>::call);
  put(slot::kSessionGetOutputCount, &Forward<slot::kSessionGetOutputCount, slot::SessionGetCount>::call);
  put(slot::kSessionGetInputTypeInfo,
      &Forward<slot::kSessionGetInputTypeInfo, slot::SessionGetTypeInfo, kTypeInfo>::call);
  put(slot::kSessionGetOutputTypeInfo,
      &Forward<slot::kSessionGetOutputTypeInfo, slot::SessionGetTypeInfo, kTypeInfo>::call);
  put(slot::kSessionGetInputName, &Forward<slot::kSessionGetInputName, slot::SessionGetName, kName>::call);
  put(slot::kSessionGetOutputName, &Forward<slot::kSessionGetOutputName, slot::SessionGetName, kName>::call);
  put(slot::kCreateTensorWithDataAsOrtValue,
      &Forward<slot::kCreateTensorWithDataAsOrtValue, slot::CreateTensorWithDataAsOrtValue, kValue>::call);
  put(slot::kIsTensor, &Forward<slot::kIsTensor, slot::IsTensor>::call);
  put(slot::kGetTensorMutableData, &Forward<slot::kGetTensorMutableData, slot::GetTensorMutableData>::call);
  put(slot::kCastTypeInfoToTensorInfo,
      &Forward<slot::kCastTypeInfoToTensorInfo, slot::CastTypeInfoToTensorInfo>::call);
  put(slot::kGetOnnxTypeFromTypeInfo, &Forward<slot::kGetOnnxTypeFromTypeInfo, slot::GetOnnxTypeFromTypeInfo>::call);
  put(slot::kGetTensorElementType, &Forward<slot::kGetTensorElementType, slot::GetTensorElementType>::call);
  put(slot::kGetDimensionsCount, &Forward<slot::kGetDimensionsCount, slot::GetDimensionsCount>::call);
  put(slot::kGetDimensions, &Forward<slot::kGetDimensions, slot::GetDimensions>::call);
  put(slot::kGetTypeInfo, &Forward<slot::kGetTypeInfo, slot::GetTypeInfo, kTypeInfo>::call);
  put(slot::kCreateMemoryInfo, &Forward<slot::kCreateMemoryInfo, slot::CreateMemoryInfo, kMemoryInfo>::call);
  put(slot::kAllocatorFree, &allocator_free);
  put(slot::kGetAllocatorWithDefaultOptions,
      &Forward<slot::kGetAllocatorWithDefaultOptions, slot::GetAllocatorWithDefaultOptions>::call);
  put(slot::kReleaseEnv, &release<slot::kReleaseEnv, kEnv, OrtEnv>);
  put(slot::kReleaseStatus, &release<slot::kReleaseStatus, kStatus, OrtStatus>);
  put(slot::kReleaseMemoryInfo, &release<slot::kReleaseMemoryInfo, kMemoryInfo, OrtMemoryInfo>);
  put(slot::kReleaseSession, &release<slot::kReleaseSession, kSession, OrtSession>);
  put(slot::kReleaseValue, &release<slot::kReleaseValue, kValue, OrtValue>);
  put(slot::kReleaseTypeInfo, &release<slot::kReleaseTypeInfo, kTypeInfo, OrtTypeInfo>);
  put(slot::kReleaseSessionOptions, &release<slot::kReleaseSessionOptions, kSessionOptions, OrtSessionOptions>);
}

const void* counting_get_api(uint32_t version) {
  static std::once_flag once;
  const void* real_table = g_real_base->get_api(version);
  if (real_table == nullptr) return nullptr;
  std::call_once(once, [real_table] {
    g_real_table = static_cast<const void* const*>(real_table);
    build_table();
  });
  return g_table;
}

const char* counting_version() { return g_real_base->get_version_string(); }

const ApiBase kCountingBase = {counting_get_api, counting_version};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() {
  static const ApiBase* base = [] () -> const ApiBase* {
    void* lib = ::dlopen(KELVRA_REAL_ORT, RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto get = reinterpret_cast<GetApiBaseFn>(::dlsym(lib, kGetApiBaseSymbol));
    g_real_base = get != nullptr ? get() : nullptr;
    return g_real_base != nullptr ? &kCountingBase : nullptr;
  }();
  return base;
}

// Handles of one kind given out and not yet taken back.
__attribute__((visibility("default"))) int64_t kelvra_counting_ort_live(int kind) {
  if (kind < 0 || kind >= kKindCount) return -1;
  return static_cast<int64_t>(g_made[kind].load() - g_released[kind].load());
}

// Handles of one kind given out so far.
__attribute__((visibility("default"))) uint64_t kelvra_counting_ort_made(int kind) {
  return kind >= 0 && kind < kKindCount ? g_made[kind].load() : 0;
}

// Calls of one slot so far.
__attribute__((visibility("default"))) uint64_t kelvra_counting_ort_calls(size_t slot) {
  return slot < kSlotCount ? g_calls[slot].load() : 0;
}

// The n-th call of the slot from now on (n >= 1) fails with the message; only one failure is armed
// at a time, and it disarms itself once it has fired. A slot of kSlotCount or more disarms it.
__attribute__((visibility("default"))) void kelvra_counting_ort_fail(size_t slot, uint64_t nth, const char* message) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_slot = slot;
  g_fail_call = slot < kSlotCount ? g_calls[slot].load() + nth : 0;
  g_fail_message = message != nullptr ? message : "";
}

// Whether the armed failure is still waiting for its call.
__attribute__((visibility("default"))) int kelvra_counting_ort_armed() {
  std::lock_guard lock(g_fail_mutex);
  return g_fail_slot < kSlotCount;
}

}  // extern "C"

// For a process that cannot call the functions above (Node.js): with KELVRA_COUNTING_ORT_REPORT
// naming a file, the books are written there as "kind live made" lines when the library is
// unloaded at exit, after every exit handler (kelvra's release of the environment included) ran.
__attribute__((destructor)) static void write_exit_report() {
  const char* file = std::getenv("KELVRA_COUNTING_ORT_REPORT");
  if (file == nullptr || *file == '\0') return;
  std::FILE* out = std::fopen(file, "w");
  if (out == nullptr) return;
  for (int k = 0; k < kKindCount; ++k) {
    std::fprintf(out, "%d %lld %llu\n", k, static_cast<long long>(kelvra_counting_ort_live(k)),
                 static_cast<unsigned long long>(kelvra_counting_ort_made(k)));
  }
  std::fclose(out);
}
