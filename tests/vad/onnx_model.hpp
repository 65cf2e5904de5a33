// Writes tiny ONNX models by encoding their protobuf bytes directly, so the failure paths that need
// a model with the wrong outputs can be built in the test itself. Only the ModelProto fields these
// models use are encoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::vad::testing {

class ProtoWriter {
 public:
  ProtoWriter& varint_field(uint32_t field, uint64_t v) {
    key(field, 0);
    varint(v);
    return *this;
  }
  ProtoWriter& bytes_field(uint32_t field, const std::string& bytes) {
    key(field, 2);
    varint(bytes.size());
    out_ += bytes;
    return *this;
  }
  ProtoWriter& message_field(uint32_t field, const ProtoWriter& m) { return bytes_field(field, m.out_); }
  ProtoWriter& packed_floats(uint32_t field, const std::vector<float>& v) {
    std::string raw(v.size() * 4, '\0');
    if (!v.empty()) std::memcpy(raw.data(), v.data(), raw.size());
    return bytes_field(field, raw);
  }
  const std::string& bytes() const { return out_; }

 private:
  void key(uint32_t field, uint32_t wire) { varint((static_cast<uint64_t>(field) << 3) | wire); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// ONNX element types used by these models.
inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;
inline constexpr int kOnnxDouble = 11;

struct ValueSpec {
  std::string name;
  int elem_type;
  std::vector<int64_t> dims;  // a negative entry is written as a named (free) dimension
};

struct NodeSpec {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, int64_t>> int_attributes;
};

struct FloatInitializer {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> values;
};

struct ModelSpec {
  std::vector<ValueSpec> inputs;
  std::vector<ValueSpec> outputs;
  std::vector<NodeSpec> nodes;
  std::vector<FloatInitializer> initializers;
  int64_t opset = 13;
};

inline ProtoWriter value_info(const ValueSpec& v) {
  ProtoWriter shape;
  for (size_t i = 0; i < v.dims.size(); ++i) {
    ProtoWriter dim;
    if (v.dims[i] >= 0) {
      dim.varint_field(1, static_cast<uint64_t>(v.dims[i]));  // dim_value
    } else {
      dim.bytes_field(2, "d" + std::to_string(i));  // dim_param
    }
    shape.message_field(1, dim);
  }
  ProtoWriter tensor;
  tensor.varint_field(1, static_cast<uint64_t>(v.elem_type)).message_field(2, shape);
  ProtoWriter type;
  type.message_field(1, tensor);  // TypeProto.tensor_type
  ProtoWriter info;
  info.bytes_field(1, v.name).message_field(2, type);
  return info;
}

inline std::string model_bytes(const ModelSpec& spec) {
  ProtoWriter graph;
  int n = 0;
  for (const auto& node : spec.nodes) {
    ProtoWriter w;
    for (const auto& i : node.inputs) w.bytes_field(1, i);
    for (const auto& o : node.outputs) w.bytes_field(2, o);
    w.bytes_field(3, "node" + std::to_string(n++)).bytes_field(4, node.op_type);
    for (const auto& [name, value] : node.int_attributes) {
      ProtoWriter attr;
      attr.bytes_field(1, name).varint_field(3, static_cast<uint64_t>(value)).varint_field(20, 2);  // INT
      w.message_field(5, attr);
    }
    graph.message_field(1, w);
  }
  graph.bytes_field(2, "kelvra_test_graph");
  for (const auto& init : spec.initializers) {
    ProtoWriter t;
    for (int64_t d : init.dims) t.varint_field(1, static_cast<uint64_t>(d));
    t.varint_field(2, kOnnxFloat).packed_floats(4, init.values).bytes_field(8, init.name);
    graph.message_field(5, t);
  }
  for (const auto& i : spec.inputs) graph.message_field(11, value_info(i));
  for (const auto& o : spec.outputs) graph.message_field(12, value_info(o));

  ProtoWriter opset;
  opset.bytes_field(1, "").varint_field(2, static_cast<uint64_t>(spec.opset));
  ProtoWriter model;
  model.varint_field(1, 8).bytes_field(2, "kelvra-tests").message_field(7, graph).message_field(8, opset);
  return model.bytes();
}

inline bool write_model(const std::string& path, const ModelSpec& spec) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = model_bytes(spec);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The Silero interface with stand-in arithmetic: the probability is the largest value of the
// model input (context and window), the next state is the state plus one, so a test can read what
// the window step fed in and how often the state advanced. `extra` adds a third output echoing
// the whole model input.
inline ModelSpec silero_like_model(int output_type = kOnnxFloat, bool with_state_out = true, bool extra = false) {
  ModelSpec m;
  m.inputs = {{"input", kOnnxFloat, {1, -1}}, {"state", kOnnxFloat, {2, 1, 128}}, {"sr", kOnnxInt64, {1}}};
  m.initializers = {{"one", {}, {1.0f}}};
  m.nodes.push_back({"ReduceMax", {"input"}, {"max"}, {{"keepdims", 1}}});
  if (output_type == kOnnxFloat) {
    m.nodes.push_back({"Identity", {"max"}, {"output"}, {}});
  } else {
    m.nodes.push_back({"Cast", {"max"}, {"output"}, {{"to", output_type}}});
  }
  m.outputs.push_back({"output", output_type, {1, 1}});
  if (with_state_out) {
    m.nodes.push_back({"Add", {"state", "one"}, {"stateN"}, {}});
    m.outputs.push_back({"stateN", kOnnxFloat, {2, 1, 128}});
  }
  if (extra) {
    m.nodes.push_back({"Identity", {"input"}, {"echo"}, {}});
    m.outputs.push_back({"echo", kOnnxFloat, {1, -1}});
  }
  return m;
}

}  // namespace kelvra::vad::testing
