// Our own declarations of the slice of the ONNX Runtime C API that kelvra calls. The runtime is
// opened with dlopen, so nothing here links against it: the API table is an array of function
// pointers whose slot numbers never change once published (newer releases only append), which is
// what lets one set of indexes serve every runtime from API version 24 on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::vad::ort {

// Opaque handles: only ever held by pointer and released through their own table slot.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// The API version we ask GetApi for; slots below exist in every table from this version on.
inline constexpr uint32_t kApiVersion = 24;

// These are passed as the int level of CreateEnv; log_level_from_environment maps ORT_LOG's words
// onto them and falls back to kLogError for an unset or unknown value.
enum LoggingLevel : int {
  kLogVerbose = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogFatal = 4,
};

// Tensor element types as the runtime numbers them. Later releases append values after 16.
enum ElementType : int {
  // Zero is what TensorDescription holds until the session reports a type. Of these, only float
  // and int64 data has a counterpart in the arrays that TensorInput and TensorOutput carry.
  kElementUndefined = 0,
  kElementFloat = 1,
  kElementUint8 = 2,
  kElementInt8 = 3,
  kElementUint16 = 4,
  kElementInt16 = 5,
  kElementInt32 = 6,
  kElementInt64 = 7,
  kElementString = 8,
  kElementBool = 9,
  kElementFloat16 = 10,
  kElementDouble = 11,
  kElementUint32 = 12,
  kElementUint64 = 13,
  kElementComplex64 = 14,
  kElementComplex128 = 15,
  kElementBfloat16 = 16,
};

// GetOnnxTypeFromTypeInfo reports one of these; TensorDescription starts at kOnnxUnknown, and only
// kOnnxTensor has element type and dimensions to read through CastTypeInfoToTensorInfo.
enum OnnxType : int {
  kOnnxUnknown = 0,
  kOnnxTensor = 1,
  kOnnxSequence = 2,
  kOnnxMap = 3,
  kOnnxOpaque = 4,
  kOnnxSparseTensor = 5,
  kOnnxOptional = 6,
};

// Both are handed to CreateMemoryInfo as plain ints, so the negative values pass through
// unchanged.
enum AllocatorType : int { kAllocatorInvalid = -1, kAllocatorDevice = 0, kAllocatorArena = 1 };
enum MemoryType : int { kMemCpuInput = -2, kMemCpuOutput = -1, kMemDefault = 0 };

// The exported entry point and the two-slot base table it returns.
struct ApiBase {
  // open_and_check calls get_api once with kApiVersion and fails the start-up on a null table.
  // get_version_string's text goes to runtime_minor_version, which takes the second dotted field,
  // so "1.24.0" gives 24 and passes.
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();
// The only symbol resolved with dlsym; every other function is reached through the table it
// returns.
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// Function types of the slots we use, each beside its slot index.
namespace slot {
using GetErrorMessage = const char* (*)(const OrtStatus*);
// The text belongs to the status. take_status_error copies it into an OrtError before
// ReleaseStatus frees both.
inline constexpr size_t kGetErrorMessage = 2;
using CreateEnv = OrtStatus* (*)(int level, const char* log_id, OrtEnv** out);
// In every slot returning OrtStatus*, null means success. A non-null status carries the error and
// must be released, which take_status_error does.
inline constexpr size_t kCreateEnv = 3;
using EnableTelemetryEvents = OrtStatus* (*)(const OrtEnv*);
// onnx_environment calls this right after CreateEnv when telemetry is chosen or no options were
// set; if it fails, the new environment is released before the error is returned.
inline constexpr size_t kEnableTelemetryEvents = 5;
using CreateSession = OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
// The session is built inside an environment. OrtSessionHandle keeps a shared reference to that
// environment so ReleaseEnv cannot run before ReleaseSession.
inline constexpr size_t kCreateSession = 7;
using Run = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                           const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                           size_t output_count, OrtValue** outputs);
// input_names and inputs are parallel arrays of input_count entries, as are output_names and
// outputs of output_count. Each value written to outputs is the caller's to free with
// ReleaseValue.
inline constexpr size_t kRun = 9;
using CreateSessionOptions = OrtStatus* (*)(OrtSessionOptions** out);
inline constexpr size_t kCreateSessionOptions = 10;
using SetIntraOpNumThreads = OrtStatus* (*)(OrtSessionOptions*, int threads);
// OnnxSessionBackend::create sets this to one thread on the options before building the session.
inline constexpr size_t kSetIntraOpNumThreads = 24;
using SessionGetCount = OrtStatus* (*)(const OrtSession*, size_t* out);
// Input and output counts share one function type; only the slot index tells them apart, as with
// the type-info and name pairs below.
inline constexpr size_t kSessionGetInputCount = 30;
inline constexpr size_t kSessionGetOutputCount = 31;
using SessionGetTypeInfo = OrtStatus* (*)(const OrtSession*, size_t index, OrtTypeInfo** out);
inline constexpr size_t kSessionGetInputTypeInfo = 33;
inline constexpr size_t kSessionGetOutputTypeInfo = 34;
using SessionGetName = OrtStatus* (*)(const OrtSession*, size_t index, OrtAllocator*, char** out);
// The name is allocated with the given allocator and must be freed through AllocatorFree with that
// same allocator, typically the one from GetAllocatorWithDefaultOptions.
inline constexpr size_t kSessionGetInputName = 36;
inline constexpr size_t kSessionGetOutputName = 37;
using CreateTensorWithDataAsOrtValue = OrtStatus* (*)(const OrtMemoryInfo*, void* data, size_t data_bytes,
                                                      const int64_t* shape, size_t shape_len, int element_type,
                                                      OrtValue** out);
// The tensor uses data in place without copying, so the buffer must outlive the value; InputSlot
// relies on this to refill its buffers between runs. data_bytes counts bytes, not elements: 512
// floats are 2048. shape_len is the number of dimensions, 2 for [1, 512].
inline constexpr size_t kCreateTensorWithDataAsOrtValue = 49;
using IsTensor = OrtStatus* (*)(const OrtValue*, int* out);
// Writes nonzero to out when the value is a tensor.
inline constexpr size_t kIsTensor = 50;
using GetTensorMutableData = OrtStatus* (*)(OrtValue*, void** out);
// The pointer reaches into the value's own storage and is valid only until ReleaseValue, so output
// data must be copied into owned arrays first.
inline constexpr size_t kGetTensorMutableData = 51;
using CastTypeInfoToTensorInfo = OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
// The tensor info is borrowed from the type info and has no release slot of its own; it becomes
// invalid once the OrtTypeInfo is released.
inline constexpr size_t kCastTypeInfoToTensorInfo = 55;
using GetOnnxTypeFromTypeInfo = OrtStatus* (*)(const OrtTypeInfo*, int* out);
inline constexpr size_t kGetOnnxTypeFromTypeInfo = 56;
using GetTensorElementType = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out);
inline constexpr size_t kGetTensorElementType = 60;
using GetDimensionsCount = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out);
// Call before GetDimensions to size its buffer: a [1, 512] tensor reports 2.
inline constexpr size_t kGetDimensionsCount = 61;
using GetDimensions = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t* out, size_t len);
// len must equal the count reported by GetDimensionsCount. A dimension the model leaves open is
// reported as -1.
inline constexpr size_t kGetDimensions = 62;
using GetTypeInfo = OrtStatus* (*)(const OrtValue*, OrtTypeInfo** out);
// The type info returned here is the caller's to free with ReleaseTypeInfo.
inline constexpr size_t kGetTypeInfo = 66;
using CreateMemoryInfo = OrtStatus* (*)(const char* name, int allocator_type, int device_id, int mem_type,
                                        OrtMemoryInfo** out);
// allocator_type and mem_type take AllocatorType and MemoryType values as ints.
inline constexpr size_t kCreateMemoryInfo = 68;
using AllocatorFree = OrtStatus* (*)(OrtAllocator*, void*);
inline constexpr size_t kAllocatorFree = 76;
using GetAllocatorWithDefaultOptions = OrtStatus* (*)(OrtAllocator** out);
inline constexpr size_t kGetAllocatorWithDefaultOptions = 78;
using ReleaseEnv = void (*)(OrtEnv*);
// The release slots return nothing and so report no failure. OrtEnvironment's destructor calls
// ReleaseEnv.
inline constexpr size_t kReleaseEnv = 92;
using ReleaseStatus = void (*)(OrtStatus*);
inline constexpr size_t kReleaseStatus = 93;
using ReleaseMemoryInfo = void (*)(OrtMemoryInfo*);
inline constexpr size_t kReleaseMemoryInfo = 94;
using ReleaseSession = void (*)(OrtSession*);
inline constexpr size_t kReleaseSession = 95;
using ReleaseValue = void (*)(OrtValue*);
inline constexpr size_t kReleaseValue = 96;
using ReleaseTypeInfo = void (*)(OrtTypeInfo*);
inline constexpr size_t kReleaseTypeInfo = 98;
using ReleaseSessionOptions = void (*)(OrtSessionOptions*);
inline constexpr size_t kReleaseSessionOptions = 100;
}  // namespace slot

// A typed view of the runtime's API table. Member names follow the runtime's own slot names so a
// call site reads like the runtime's documentation.
class Api {
 public:
  // The table arrives with no length, so an index past what the runtime provides is not caught
  // here; each slot used must exist in every table from kApiVersion on. onnx_runtime_api builds
  // one Api from the loaded library's table and keeps it for the process.
  explicit Api(const void* table) : slots_(static_cast<const AnyFn*>(table)) {}

  const char* GetErrorMessage(const OrtStatus* s) const { return at<slot::GetErrorMessage>(slot::kGetErrorMessage)(s); }
  OrtStatus* CreateEnv(int level, const char* id, OrtEnv** out) const {
    return at<slot::CreateEnv>(slot::kCreateEnv)(level, id, out);
  }
  OrtStatus* EnableTelemetryEvents(const OrtEnv* env) const {
    return at<slot::EnableTelemetryEvents>(slot::kEnableTelemetryEvents)(env);
  }
  OrtStatus* CreateSession(const OrtEnv* env, const char* path, const OrtSessionOptions* opts, OrtSession** out) const {
    return at<slot::CreateSession>(slot::kCreateSession)(env, path, opts, out);
  }
  // The run options pointer is passed through as given; the call blocks until the model has
  // produced every requested output.
  OrtStatus* Run(OrtSession* s, const OrtRunOptions* ro, const char* const* in_names, const OrtValue* const* ins,
                 size_t in_count, const char* const* out_names, size_t out_count, OrtValue** outs) const {
    return at<slot::Run>(slot::kRun)(s, ro, in_names, ins, in_count, out_names, out_count, outs);
  }
  OrtStatus* CreateSessionOptions(OrtSessionOptions** out) const {
    return at<slot::CreateSessionOptions>(slot::kCreateSessionOptions)(out);
  }
  OrtStatus* SetIntraOpNumThreads(OrtSessionOptions* o, int n) const {
    return at<slot::SetIntraOpNumThreads>(slot::kSetIntraOpNumThreads)(o, n);
  }
  OrtStatus* SessionGetInputCount(const OrtSession* s, size_t* out) const {
    return at<slot::SessionGetCount>(slot::kSessionGetInputCount)(s, out);
  }
  OrtStatus* SessionGetOutputCount(const OrtSession* s, size_t* out) const {
    return at<slot::SessionGetCount>(slot::kSessionGetOutputCount)(s, out);
  }
  OrtStatus* SessionGetInputTypeInfo(const OrtSession* s, size_t i, OrtTypeInfo** out) const {
    return at<slot::SessionGetTypeInfo>(slot::kSessionGetInputTypeInfo)(s, i, out);
  }
  OrtStatus* SessionGetOutputTypeInfo(const OrtSession* s, size_t i, OrtTypeInfo** out) const {
    return at<slot::SessionGetTypeInfo>(slot::kSessionGetOutputTypeInfo)(s, i, out);
  }
  OrtStatus* SessionGetInputName(const OrtSession* s, size_t i, OrtAllocator* a, char** out) const {
    return at<slot::SessionGetName>(slot::kSessionGetInputName)(s, i, a, out);
  }
  OrtStatus* SessionGetOutputName(const OrtSession* s, size_t i, OrtAllocator* a, char** out) const {
    return at<slot::SessionGetName>(slot::kSessionGetOutputName)(s, i, a, out);
  }
  OrtStatus* CreateTensorWithDataAsOrtValue(const OrtMemoryInfo* m, void* data, size_t bytes, const int64_t* shape,
                                            size_t shape_len, int type, OrtValue** out) const {
    return at<slot::CreateTensorWithDataAsOrtValue>(slot::kCreateTensorWithDataAsOrtValue)(m, data, bytes, shape,
                                                                                           shape_len, type, out);
  }
  OrtStatus* IsTensor(const OrtValue* v, int* out) const { return at<slot::IsTensor>(slot::kIsTensor)(v, out); }
  OrtStatus* GetTensorMutableData(OrtValue* v, void** out) const {
    return at<slot::GetTensorMutableData>(slot::kGetTensorMutableData)(v, out);
  }
  OrtStatus* CastTypeInfoToTensorInfo(const OrtTypeInfo* t, const OrtTensorTypeAndShapeInfo** out) const {
    return at<slot::CastTypeInfoToTensorInfo>(slot::kCastTypeInfoToTensorInfo)(t, out);
  }
  OrtStatus* GetOnnxTypeFromTypeInfo(const OrtTypeInfo* t, int* out) const {
    return at<slot::GetOnnxTypeFromTypeInfo>(slot::kGetOnnxTypeFromTypeInfo)(t, out);
  }
  OrtStatus* GetTensorElementType(const OrtTensorTypeAndShapeInfo* t, int* out) const {
    return at<slot::GetTensorElementType>(slot::kGetTensorElementType)(t, out);
  }
  OrtStatus* GetDimensionsCount(const OrtTensorTypeAndShapeInfo* t, size_t* out) const {
    return at<slot::GetDimensionsCount>(slot::kGetDimensionsCount)(t, out);
  }
  OrtStatus* GetDimensions(const OrtTensorTypeAndShapeInfo* t, int64_t* out, size_t len) const {
    return at<slot::GetDimensions>(slot::kGetDimensions)(t, out, len);
  }
  OrtStatus* GetTypeInfo(const OrtValue* v, OrtTypeInfo** out) const {
    return at<slot::GetTypeInfo>(slot::kGetTypeInfo)(v, out);
  }
  OrtStatus* CreateMemoryInfo(const char* name, int alloc, int device, int mem, OrtMemoryInfo** out) const {
    return at<slot::CreateMemoryInfo>(slot::kCreateMemoryInfo)(name, alloc, device, mem, out);
  }
  OrtStatus* AllocatorFree(OrtAllocator* a, void* p) const {
    return at<slot::AllocatorFree>(slot::kAllocatorFree)(a, p);
  }
  OrtStatus* GetAllocatorWithDefaultOptions(OrtAllocator** out) const {
    return at<slot::GetAllocatorWithDefaultOptions>(slot::kGetAllocatorWithDefaultOptions)(out);
  }
  void ReleaseEnv(OrtEnv* p) const { at<slot::ReleaseEnv>(slot::kReleaseEnv)(p); }
  void ReleaseStatus(OrtStatus* p) const { at<slot::ReleaseStatus>(slot::kReleaseStatus)(p); }
  void ReleaseMemoryInfo(OrtMemoryInfo* p) const { at<slot::ReleaseMemoryInfo>(slot::kReleaseMemoryInfo)(p); }
  void ReleaseSession(OrtSession* p) const { at<slot::ReleaseSession>(slot::kReleaseSession)(p); }
  void ReleaseValue(OrtValue* p) const { at<slot::ReleaseValue>(slot::kReleaseValue)(p); }
  void ReleaseTypeInfo(OrtTypeInfo* p) const { at<slot::ReleaseTypeInfo>(slot::kReleaseTypeInfo)(p); }
  void ReleaseSessionOptions(OrtSessionOptions* p) const {
    at<slot::ReleaseSessionOptions>(slot::kReleaseSessionOptions)(p);
  }

 private:
  using AnyFn = void (*)();
  // Every slot is stored as the generic AnyFn and converted back to its own function type here. A
  // call is only sound when Fn matches the signature the runtime gives that slot.
  template <typename Fn>
  Fn at(size_t index) const {
    return reinterpret_cast<Fn>(slots_[index]);
  }
  // Points into the loaded library. runtime.cpp calls dlclose only on a failed load, so after a
  // successful start-up the table stays mapped for the life of the process.
  const AnyFn* slots_;
};

}  // namespace kelvra::vad::ort
