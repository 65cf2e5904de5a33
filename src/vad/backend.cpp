/*
 * Wraps an ONNX Runtime session through its C API table. create() builds a session with one
 * intra-op thread from a model that must be a regular file, then records the name, kind, element
 * type and dimensions of every input and output. run() turns each TensorInput into a CPU tensor
 * over its own copy of the data, reusing the previous run's tensors when the layouts match. It
 * calls Run with the recorded output names and copies each output into a TensorOutput, accepting
 * only float32 and int64. Runtime handles sit in unique_ptr holders or the shared session handle,
 * so every return path releases them.
 */
#include "vad/backend.hpp"

#include <algorithm>

namespace kelvra::vad {

namespace {

// RAII holders for the runtime handles a session build or a run creates.
struct SessionOptionsDeleter {
  // Each holder releases its handle through the same API table that made it; unique_ptr calls the
  // deleter only for a non-null pointer.
  void operator()(ort::OrtSessionOptions* p) const { onnx_runtime_api().ReleaseSessionOptions(p); }
};
struct TypeInfoDeleter {
  void operator()(ort::OrtTypeInfo* p) const { onnx_runtime_api().ReleaseTypeInfo(p); }
};
struct ValueDeleter {
  void operator()(ort::OrtValue* p) const { onnx_runtime_api().ReleaseValue(p); }
};
struct MemoryInfoDeleter {
  void operator()(ort::OrtMemoryInfo* p) const { onnx_runtime_api().ReleaseMemoryInfo(p); }
};
using SessionOptionsPtr = std::unique_ptr<ort::OrtSessionOptions, SessionOptionsDeleter>;
using TypeInfoPtr = std::unique_ptr<ort::OrtTypeInfo, TypeInfoDeleter>;
using ValuePtr = std::unique_ptr<ort::OrtValue, ValueDeleter>;
using MemoryInfoPtr = std::unique_ptr<ort::OrtMemoryInfo, MemoryInfoDeleter>;

// Every failure after the environment and options are made goes through here, so the error names
// the model file.
std::unexpected<AudioError> model_load_failed(const std::string& path, OrtError error) {
  return std::unexpected(AudioError(audio_error::ModelLoadFailed{path, std::move(error)}));
}

// Gives the element type's name for the unsupported-output message; a code not listed falls back
// to its number, as in "element type " followed by the code.
std::string element_type_name(int type) {
  switch (type) {
    case ort::kElementUndefined:
      return "undefined";
    case ort::kElementFloat:
      return "float32";
    case ort::kElementUint8:
      return "uint8";
    case ort::kElementInt8:
      return "int8";
    case ort::kElementUint16:
      return "uint16";
    case ort::kElementInt16:
      return "int16";
    case ort::kElementInt32:
      return "int32";
    case ort::kElementInt64:
      return "int64";
    case ort::kElementString:
      return "string";
    case ort::kElementBool:
      return "bool";
    case ort::kElementFloat16:
      return "float16";
    case ort::kElementDouble:
      return "float64";
    case ort::kElementUint32:
      return "uint32";
    case ort::kElementUint64:
      return "uint64";
    case ort::kElementComplex64:
      return "complex64";
    case ort::kElementComplex128:
      return "complex128";
    case ort::kElementBfloat16:
      return "bfloat16";
    default:
      return "element type " + std::to_string(type);
  }
}

// Reads the kind and shape out of a type information object.
std::expected<TensorDescription, OrtError> describe(const ort::OrtTypeInfo* info) {
  const ort::Api& api = onnx_runtime_api();
  TensorDescription d;
  if (ort::OrtStatus* s = api.GetOnnxTypeFromTypeInfo(info, &d.onnx_type)) return std::unexpected(take_status_error(s));
  // A value that is not a tensor ends here with only its ONNX kind filled in, and extract_output
  // refuses it by that kind.
  if (d.onnx_type != ort::kOnnxTensor) return d;
  const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (ort::OrtStatus* s = api.CastTypeInfoToTensorInfo(info, &tensor)) return std::unexpected(take_status_error(s));
  // Tensor info that comes back null is reported as an unknown kind rather than as a failure.
  if (tensor == nullptr) {
    d.onnx_type = ort::kOnnxUnknown;
    return d;
  }
  if (ort::OrtStatus* s = api.GetTensorElementType(tensor, &d.element_type)) {
    return std::unexpected(take_status_error(s));
  }
  size_t count = 0;
  if (ort::OrtStatus* s = api.GetDimensionsCount(tensor, &count)) return std::unexpected(take_status_error(s));
  // A scalar has zero dimensions, so GetDimensions is skipped and dims stays empty.
  d.dims.resize(count);
  if (count != 0) {
    if (ort::OrtStatus* s = api.GetDimensions(tensor, d.dims.data(), count)) {
      return std::unexpected(take_status_error(s));
    }
  }
  return d;
}

using GetName = ort::OrtStatus* (ort::Api::*)(const ort::OrtSession*, size_t, ort::OrtAllocator*, char**) const;
using GetTypeInfo = ort::OrtStatus* (ort::Api::*)(const ort::OrtSession*, size_t, ort::OrtTypeInfo**) const;

// One loop serves both inputs and outputs: the name and type getters are passed as member pointers
// of the API table. Any failure returns at once and drops the descriptions gathered so far.
std::expected<std::vector<TensorDescription>, OrtError> describe_all(const ort::OrtSession* session, size_t count,
                                                                     GetName get_name, GetTypeInfo get_type) {
  const ort::Api& api = onnx_runtime_api();
  ort::OrtAllocator* allocator = nullptr;
  if (ort::OrtStatus* s = api.GetAllocatorWithDefaultOptions(&allocator)) return std::unexpected(take_status_error(s));
  std::vector<TensorDescription> all;
  all.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    if (ort::OrtStatus* s = (api.*get_name)(session, i, allocator, &raw_name)) {
      return std::unexpected(take_status_error(s));
    }
    // The name is copied before the allocator's buffer is freed; a null name becomes an empty
    // string.
    std::string name = raw_name != nullptr ? std::string(raw_name) : std::string();
    if (raw_name != nullptr) {
      if (ort::OrtStatus* s = api.AllocatorFree(allocator, raw_name)) return std::unexpected(take_status_error(s));
    }
    ort::OrtTypeInfo* raw_info = nullptr;
    if (ort::OrtStatus* s = (api.*get_type)(session, i, &raw_info)) return std::unexpected(take_status_error(s));
    TypeInfoPtr info(raw_info);
    if (!info) return std::unexpected(OrtError{"expected `type_info_ptr` to not be null"});
    auto d = describe(info.get());
    if (!d) return std::unexpected(std::move(d.error()));
    d->name = std::move(name);
    all.push_back(std::move(*d));
  }
  return all;
}

// Formats dimensions for error messages, e.g. {1, 512} gives "[1, 512]" and an empty shape gives
// "[]".
std::string shape_text(std::span<const int64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// The copies a tensor is built over; they must not move while the tensor lives.
struct InputBuffer {
  std::vector<int64_t> shape;
  std::vector<float> f32;
  std::vector<int64_t> i64;
  MemoryInfoPtr memory;
  // Declared after memory, so the tensor is released before the memory info and the vectors it was
  // built over.
  ValuePtr value;
};

// Copies the input's shape and data into buf, checks that every dimension is at least 1 and that
// their product equals the element count, then builds a CPU tensor over the copies.
std::expected<void, AudioError> build_input(const TensorInput& input, InputBuffer& buf) {
  const ort::Api& api = onnx_runtime_api();
  const char* label = intern_tensor_name(input.name);
  auto create_failed = [label](std::string text) {
    return std::unexpected(AudioError(audio_error::TensorCreateFailed{label, OrtError{std::move(text)}}));
  };
  buf.shape.assign(input.shape.begin(), input.shape.end());
  size_t count = 0;
  void* data = nullptr;
  size_t bytes = 0;
  int type = 0;
  if (const auto* f = std::get_if<std::span<const float>>(&input.data)) {
    buf.f32.assign(f->begin(), f->end());
    count = buf.f32.size();
    data = buf.f32.data();
    bytes = count * sizeof(float);
    type = ort::kElementFloat;
  } else {
    const auto& i = std::get<std::span<const int64_t>>(input.data);
    buf.i64.assign(i.begin(), i.end());
    count = buf.i64.size();
    data = buf.i64.data();
    bytes = count * sizeof(int64_t);
    type = ort::kElementInt64;
  }

  // The product saturates at UINT64_MAX once a multiplication would overflow, so the message says
  // "more than" instead of showing a wrapped number. Shape [1, 512] with 512 floats passes; shape
  // [2, 512] with 512 floats gives 1024 against 512 and fails.
  uint64_t product = 1;
  bool overflow = false;
  for (size_t d = 0; d < buf.shape.size(); ++d) {
    // Refusing 0 here also keeps the overflow test below from dividing by zero; dimensions are
    // numbered from 1 in the message.
    if (buf.shape[d] < 1) {
      return create_failed(
          format_template("Invalid dimension #{}; all dimensions must be >= 1 when creating a tensor from raw data",
                          {std::to_string(d + 1)}));
    }
    const auto dim = static_cast<uint64_t>(buf.shape[d]);
    if (product > UINT64_MAX / dim) overflow = true;
    product = overflow ? UINT64_MAX : product * dim;
  }
  if (overflow || product != count) {
    return create_failed(format_template(
        "Cannot create a tensor from raw data; shape {} ({} elements) is larger than the length of the data "
        "provided ({} elements)",
        {shape_text(buf.shape), overflow ? std::string("more than 18446744073709551615") : std::to_string(product),
         std::to_string(count)}));
  }

  ort::OrtMemoryInfo* raw_memory = nullptr;
  if (ort::OrtStatus* s = api.CreateMemoryInfo("Cpu", ort::kAllocatorDevice, 0, ort::kMemDefault, &raw_memory)) {
    return std::unexpected(AudioError(audio_error::TensorCreateFailed{label, take_status_error(s)}));
  }
  buf.memory.reset(raw_memory);
  if (!buf.memory) return create_failed("expected `memory_info_ptr` to not be null");

  ort::OrtValue* raw_value = nullptr;
  if (ort::OrtStatus* s = api.CreateTensorWithDataAsOrtValue(buf.memory.get(), data, bytes, buf.shape.data(),
                                                             buf.shape.size(), type, &raw_value)) {
    return std::unexpected(AudioError(audio_error::TensorCreateFailed{label, take_status_error(s)}));
  }
  buf.value.reset(raw_value);
  if (!buf.value) return create_failed("expected `value_ptr` to not be null");
  return {};
}

// Copies one output value into a TensorOutput: it checks that the value is a float32 or int64
// tensor, counts elements from the dims and copies that many out of the runtime's buffer. The
// caller still owns the value and releases it.
std::expected<TensorOutput, AudioError> extract_output(const std::string& name, ort::OrtValue* value) {
  const ort::Api& api = onnx_runtime_api();
  const char* label = intern_tensor_name(name);
  auto extract_failed = [label](OrtError e) {
    return std::unexpected(AudioError(audio_error::TensorExtractFailed{label, std::move(e)}));
  };
  if (value == nullptr) return extract_failed(OrtError{"the run returned no value for this output"});

  ort::OrtTypeInfo* raw_info = nullptr;
  if (ort::OrtStatus* s = api.GetTypeInfo(value, &raw_info)) return extract_failed(take_status_error(s));
  TypeInfoPtr info(raw_info);
  if (!info) return extract_failed(OrtError{"expected `type_info_ptr` to not be null"});
  auto d = describe(info.get());
  if (!d) return extract_failed(std::move(d.error()));

  // A wrong kind or element type is a backend error, not an extract failure; the text names the
  // element type, or the ONNX value type for a non-tensor.
  if (d->onnx_type != ort::kOnnxTensor ||
      (d->element_type != ort::kElementFloat && d->element_type != ort::kElementInt64)) {
    std::string what = d->onnx_type != ort::kOnnxTensor
                           ? "value is not a tensor (ONNX value type " + std::to_string(d->onnx_type) + ")"
                           : element_type_name(d->element_type);
    return std::unexpected(AudioError(audio_error::BackendError{
        "ort", format_template("unsupported output tensor element type for {}: {}", {name, what})}));
  }

  size_t count = 1;
  // Any negative dimension sets the count to 0, and it stays 0 through the rest of the loop. Dims
  // [1, 512] give 512; empty dims give 1, a scalar.
  for (int64_t dim : d->dims) count = dim < 0 ? 0 : count * static_cast<size_t>(dim);

  void* data = nullptr;
  if (ort::OrtStatus* s = api.GetTensorMutableData(value, &data)) return extract_failed(take_status_error(s));
  // Null data is accepted only when the tensor has no elements, so the copy below reads nothing.
  if (data == nullptr && count != 0) return extract_failed(OrtError{"expected tensor data to not be null"});

  TensorOutput out;
  out.name = name;
  out.shape = std::move(d->dims);
  if (d->element_type == ort::kElementFloat) {
    const auto* p = static_cast<const float*>(data);
    out.data = std::vector<float>(p, p + count);
  } else {
    const auto* p = static_cast<const int64_t*>(data);
    out.data = std::vector<int64_t>(p, p + count);
  }
  return out;
}

}  // namespace

// Maps a tensor name onto a string literal for error labels, so the label outlives the string it
// came from. "stateN" is labelled "state", and any name not listed becomes "trait_tensor".
const char* intern_tensor_name(std::string_view name) {
  if (name == "input") return "input";
  if (name == "state") return "state";
  if (name == "sr") return "sr";
  if (name == "output") return "output";
  if (name == "stateN") return "state";
  return "trait_tensor";
}

// The handle is shared, so this runs only once the backend and every run still in progress have
// let it go.
OrtSessionHandle::~OrtSessionHandle() { onnx_runtime_api().ReleaseSession(session_); }

// output_names_ points into the strings of outputs_, which must therefore stay unchanged after
// construction; raw_outputs_ starts with one null slot per output for Run to fill.
OnnxSessionBackend::OnnxSessionBackend(std::shared_ptr<OrtSessionHandle> session, std::vector<TensorDescription> inputs,
                                       std::vector<TensorDescription> outputs)
    : session_(std::move(session)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      raw_outputs_(outputs_.size(), nullptr) {
  output_names_.reserve(outputs_.size());
  for (const auto& o : outputs_) output_names_.push_back(o.name.c_str());
}

// One kept input: the name that the names array points into, the kind that same_layout compares,
// and the buffer holding the tensor.
struct OnnxSessionBackend::InputSlot {
  std::string name;
  TensorElementKind kind = TensorElementKind::F32;
  InputBuffer buffer;
};

// Out of line: InputSlot is complete only here. Moving the slot vector keeps every slot where it
// is, so the name pointers and values stay valid.
OnnxSessionBackend::InputSlots::InputSlots() = default;
OnnxSessionBackend::InputSlots::InputSlots(InputSlots&&) noexcept = default;
OnnxSessionBackend::InputSlots& OnnxSessionBackend::InputSlots::operator=(InputSlots&&) noexcept = default;
OnnxSessionBackend::InputSlots::~InputSlots() = default;

// Builds in order the environment, options with one intra-op thread, the regular-file check, the
// session and the descriptions of every input and output. Each step that fails returns its own
// error kind, and the holders release what was made so far.
std::expected<std::unique_ptr<OnnxSessionBackend>, AudioError> OnnxSessionBackend::create(
    const std::string& model_path) {
  auto env = onnx_environment();
  if (!env) return std::unexpected(AudioError(audio_error::SessionBuilderFailed{std::move(env.error())}));

  const ort::Api& api = onnx_runtime_api();
  ort::OrtSessionOptions* raw_options = nullptr;
  if (ort::OrtStatus* s = api.CreateSessionOptions(&raw_options)) {
    return std::unexpected(AudioError(audio_error::SessionBuilderFailed{take_status_error(s)}));
  }
  SessionOptionsPtr options(raw_options);
  if (!options) {
    return std::unexpected(
        AudioError(audio_error::SessionBuilderFailed{OrtError{"expected `session_options_ptr` to not be null"}}));
  }
  if (ort::OrtStatus* s = api.SetIntraOpNumThreads(options.get(), 1)) {
    return std::unexpected(AudioError(audio_error::SessionThreadsFailed{take_status_error(s)}));
  }

  // The runtime opens the model and reads it on this thread: a FIFO would hold it (the JavaScript
  // thread, for a constructor) until some writer came, so only a regular file counts as existing.
  if (!names_regular_file(model_path)) {
    return model_load_failed(model_path, OrtError{format_template("File at `{}` does not exist", {model_path})});
  }
  ort::OrtSession* raw_session = nullptr;
  if (ort::OrtStatus* s = api.CreateSession((*env)->get(), model_path.c_str(), options.get(), &raw_session)) {
    return model_load_failed(model_path, take_status_error(s));
  }
  if (raw_session == nullptr) return model_load_failed(model_path, OrtError{"expected `session_ptr` to not be null"});
  // From here the shared handle owns the session, so the failures below release it too.
  auto session = std::make_shared<OrtSessionHandle>(std::move(*env), raw_session);
  // The options are no longer needed once the session exists.
  options.reset();

  size_t input_count = 0;
  size_t output_count = 0;
  if (ort::OrtStatus* s = api.SessionGetInputCount(raw_session, &input_count)) {
    return model_load_failed(model_path, take_status_error(s));
  }
  if (ort::OrtStatus* s = api.SessionGetOutputCount(raw_session, &output_count)) {
    return model_load_failed(model_path, take_status_error(s));
  }
  auto inputs =
      describe_all(raw_session, input_count, &ort::Api::SessionGetInputName, &ort::Api::SessionGetInputTypeInfo);
  if (!inputs) return model_load_failed(model_path, std::move(inputs.error()));
  auto outputs =
      describe_all(raw_session, output_count, &ort::Api::SessionGetOutputName, &ort::Api::SessionGetOutputTypeInfo);
  if (!outputs) return model_load_failed(model_path, std::move(outputs.error()));

  return std::unique_ptr<OnnxSessionBackend>(
      new OnnxSessionBackend(std::move(session), std::move(*inputs), std::move(*outputs)));
}

namespace {

// Same name, kind, shape and element count: the kept tensor describes this input exactly, and the
// checks it passed when it was built hold for this input too.
template <typename Slot>
bool same_layout(const Slot& slot, const TensorInput& input) {
  if (slot.kind != input.kind() || slot.name != input.name) return false;
  if (!std::ranges::equal(slot.buffer.shape, input.shape)) return false;
  // Comparing element counts makes the in-place copies in run() stay inside the kept buffers.
  if (const auto* f = std::get_if<std::span<const float>>(&input.data)) return f->size() == slot.buffer.f32.size();
  return std::get<std::span<const int64_t>>(input.data).size() == slot.buffer.i64.size();
}

// Gives back whatever values the runtime put into the output slots, on every way out of a run.
struct OutputRelease {
  // Each slot is set back to null, so the next run starts with empty output slots.
  std::vector<ort::OrtValue*>& values;
  ~OutputRelease() {
    const ort::Api& api = onnx_runtime_api();
    for (ort::OrtValue*& v : values) {
      api.ReleaseValue(v);
      v = nullptr;
    }
  }
};

}  // namespace

// Runs the model once on the given inputs and returns one TensorOutput per recorded output, in the
// order create() found them.
std::expected<std::vector<TensorOutput>, AudioError> OnnxSessionBackend::run(std::span<const TensorInput> inputs) {
  const ort::Api& api = onnx_runtime_api();
  // Keeps the session alive for the whole run even if the backend is released meanwhile.
  std::shared_ptr<OrtSessionHandle> session = session_;

  // The window step sends the same three layouts every window, so after the first run only the data
  // is copied. Inputs laid out differently get tensors of their own, which replace the kept ones
  // only when the run succeeds: a failed run releases what it built and leaves the backend as it was.
  bool reuse = kept_inputs_.slots.size() == inputs.size();
  // Reuse requires the same number of inputs and, for each position, the same name, kind, shape
  // and element count as the kept slot.
  for (size_t i = 0; reuse && i < inputs.size(); ++i) reuse = same_layout(kept_inputs_.slots[i], inputs[i]);
  InputSlots fresh;
  if (reuse) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      InputBuffer& buffer = kept_inputs_.slots[i].buffer;
      if (const auto* f = std::get_if<std::span<const float>>(&inputs[i].data)) {
        // The copy overwrites the kept buffers in place without moving them, so the kept tensors
        // see the new data without being rebuilt.
        std::ranges::copy(*f, buffer.f32.begin());
      } else {
        std::ranges::copy(std::get<std::span<const int64_t>>(inputs[i].data), buffer.i64.begin());
      }
    }
  } else {
    // The slots are sized once and never resized, so the name and value pointers taken below stay
    // valid.
    fresh.slots.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      InputSlot& slot = fresh.slots[i];
      slot.name.assign(inputs[i].name);
      slot.kind = inputs[i].kind();
      // Returning here drops `fresh` with whatever tensors it built so far, and kept_inputs_ is
      // left unchanged.
      if (auto built = build_input(inputs[i], slot.buffer); !built) return std::unexpected(std::move(built.error()));
    }
    fresh.names.reserve(inputs.size());
    fresh.values.reserve(inputs.size());
    for (const InputSlot& slot : fresh.slots) {
      fresh.names.push_back(slot.name.c_str());
      fresh.values.push_back(slot.buffer.value.get());
    }
  }
  const InputSlots& in = reuse ? kept_inputs_ : fresh;

  // Made before Run, so the output values are released on every return below, including after a
  // successful extraction has copied them.
  OutputRelease release_outputs{raw_outputs_};
  ort::OrtStatus* status = api.Run(session->get(), nullptr, in.names.data(), in.values.data(), in.values.size(),
                                   output_names_.data(), output_names_.size(), raw_outputs_.data());
  if (status != nullptr) return std::unexpected(AudioError(audio_error::InferenceFailed{take_status_error(status)}));

  std::vector<TensorOutput> result;
  result.reserve(outputs_.size());
  for (size_t i = 0; i < outputs_.size(); ++i) {
    // extract_output copies the data out, so the result does not depend on the values
    // OutputRelease frees.
    auto out = extract_output(outputs_[i].name, raw_outputs_[i]);
    if (!out) return std::unexpected(std::move(out.error()));
    result.push_back(std::move(*out));
  }
  // Replacing the kept slots releases the previous run's tensors; Run has finished with them by
  // now.
  if (!reuse) kept_inputs_ = std::move(fresh);
  return result;
}

}  // namespace kelvra::vad
