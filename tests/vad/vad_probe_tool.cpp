// Feeds a raw file of 32-bit float samples through the window step in calls of a fixed size and
// prints what each call returned, as JSON:
//   vad_probe_tool MODEL RUNTIME_LIBRARY SAMPLE_RATE CALL_SIZE SAMPLES_FILE
//   {"window_size":512,"context_size":64,"calls":[0,0.91,...],"pending":64}
// A failure prints {"error":"...","call":N} and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vad/silero.hpp"

// ONNX Runtime's own process-lifetime allocations are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime\n"; }

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int fail(const std::string& message, long call) {
  std::printf("{\"error\":%s,\"call\":%ld}\n", json_string(message).c_str(), call);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s MODEL RUNTIME_LIBRARY SAMPLE_RATE CALL_SIZE SAMPLES_FILE\n", argv[0]);
    return 2;
  }
  const auto rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto call_size = static_cast<size_t>(std::strtoul(argv[4], nullptr, 10));
  std::ifstream in(argv[5], std::ios::binary);
  if (!in || call_size == 0) return fail("cannot read the samples file or bad call size", -1);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(float)),
            reinterpret_cast<char*>(samples.data()));

  auto vad = kelvra::vad::new_silero_vad({argv[1], std::string(argv[2]), rate, 0.5f});
  if (!vad) return fail(vad.error().message(), -1);

  std::string calls;
  long index = 0;
  for (size_t at = 0; at < samples.size(); at += call_size, ++index) {
    const size_t n = std::min(call_size, samples.size() - at);
    auto p = vad->process_samples(std::span<const float>(samples.data() + at, n));
    if (!p) return fail(p.error().message(), index);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.9g", calls.empty() ? "" : ",", static_cast<double>(*p));
    calls += buf;
  }
  std::printf("{\"window_size\":%zu,\"context_size\":%zu,\"calls\":[%s],\"pending\":%zu}\n", vad->window_size(),
              vad->context_size(), calls.c_str(), vad->pending().size());
  return 0;
}
