// The seam between the Silero window step and ONNX Runtime: named tensors in as plain arrays, every
// model output back as owned arrays. Nothing of the runtime leaves a run, so the window step (and
// its tests, which substitute a scripted backend) never touch a runtime handle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "vad/runtime.hpp"

namespace kelvra::vad {

enum class TensorElementKind : uint32_t { F32 = 0, I64 = 1 };

// One input of a run; borrows its name, data and shape from the caller for the call.
struct TensorInput {
  std::string_view name;
  std::variant<std::span<const float>, std::span<const int64_t>> data;
  std::span<const int64_t> shape;

  TensorElementKind kind() const { return data.index() == 0 ? TensorElementKind::F32 : TensorElementKind::I64; }
};

// One output of a run, owned by the caller.
struct TensorOutput {
  std::string name;
  std::vector<int64_t> shape;
  std::variant<std::vector<float>, std::vector<int64_t>> data;

  TensorElementKind kind() const { return data.index() == 0 ? TensorElementKind::F32 : TensorElementKind::I64; }
  const std::vector<float>* f32() const { return std::get_if<std::vector<float>>(&data); }
  const std::vector<int64_t>* i64() const { return std::get_if<std::vector<int64_t>>(&data); }
};

// The static label a tensor name carries in error messages ("stateN" shares "state").
const char* intern_tensor_name(std::string_view name);

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  // Runs the model once; gives every model output, in the model's order.
  virtual std::expected<std::vector<TensorOutput>, AudioError> run(std::span<const TensorInput> inputs) = 0;
};

// What the session says about one of its inputs or outputs.
struct TensorDescription {
  std::string name;
  int onnx_type = ort::kOnnxUnknown;
  int element_type = ort::kElementUndefined;
  std::vector<int64_t> dims;
};

// Owns the session handle together with a reference to the shared environment, so the environment
// outlives every session built in it.
class OrtSessionHandle {
 public:
  OrtSessionHandle(std::shared_ptr<OrtEnvironment> env, ort::OrtSession* session)
      : env_(std::move(env)), session_(session) {}
  ~OrtSessionHandle();
  OrtSessionHandle(const OrtSessionHandle&) = delete;
  OrtSessionHandle& operator=(const OrtSessionHandle&) = delete;
  ort::OrtSession* get() const { return session_; }

 private:
  std::shared_ptr<OrtEnvironment> env_;
  ort::OrtSession* session_;
};

class OnnxSessionBackend final : public InferenceBackend {
 public:
  // Builds a session over the model file with one intra-op thread. Needs a started runtime.
  // Errors: SessionBuilderFailed, SessionThreadsFailed, ModelLoadFailed.
  static std::expected<std::unique_ptr<OnnxSessionBackend>, AudioError> create(const std::string& model_path);

  std::expected<std::vector<TensorOutput>, AudioError> run(std::span<const TensorInput> inputs) override;

  const std::vector<TensorDescription>& inputs() const { return inputs_; }
  const std::vector<TensorDescription>& outputs() const { return outputs_; }

 private:
  OnnxSessionBackend(std::shared_ptr<OrtSessionHandle> session, std::vector<TensorDescription> inputs,
                     std::vector<TensorDescription> outputs);

  // One input tensor of the last successful run, built over a buffer of ours that it uses in place.
  // A run whose inputs have the same names, kinds and shapes copies its data into these buffers and
  // hands the same tensors to the runtime again instead of describing and building new ones.
  struct InputSlot;
  struct InputSlots {
    InputSlots();
    InputSlots(InputSlots&&) noexcept;
    InputSlots& operator=(InputSlots&&) noexcept;
    ~InputSlots();
    std::vector<InputSlot> slots;
    std::vector<const char*> names;
    std::vector<const ort::OrtValue*> values;
  };

  std::shared_ptr<OrtSessionHandle> session_;
  std::vector<TensorDescription> inputs_;
  std::vector<TensorDescription> outputs_;
  std::vector<const char*> output_names_;
  InputSlots kept_inputs_;
  std::vector<ort::OrtValue*> raw_outputs_;
};

}  // namespace kelvra::vad
