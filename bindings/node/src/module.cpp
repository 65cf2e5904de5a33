// Load-time initialisers that fill the class registry. They live in one file so the dynamic loader
// runs them in this order: both classes first, then their property tables. Within each table the
// constructor comes first and the other entries follow in alphabetical order.
#include "bridges.hpp"
#include "registry.hpp"

namespace kelvra_node {

namespace {

const char kCaptureClassTag = 0;
const char kOutputClassTag = 0;

struct Initialiser {
  explicit Initialiser(void (*fn)()) { fn(); }
};

void register_capture_class() { record_class(&kCaptureClassTag, "KelvraBridge", {}); }

void register_output_class() { record_class(&kOutputClassTag, "KelvraOutputBridge", {}); }

void register_capture_class_properties() {
  record_class(&kCaptureClassTag, "KelvraBridge",
               {
                   constructor_entry(capture_constructor),
                   static_entry("devices", capture_devices),
                   getter_entry("isOpen", capture_is_open),
                   static_entry("openAsync", capture_open_async),
                   method_entry("start", capture_start),
                   method_entry("stop", capture_stop),
                   getter_entry("vadProbability", capture_vad_probability),
                   static_entry("version", bridge_version),
               });
}

void register_output_class_properties() {
  record_class(&kOutputClassTag, "KelvraOutputBridge",
               {
                   constructor_entry(output_constructor),
                   static_entry("devices", output_devices),
                   method_entry("drain", output_drain),
                   method_entry("drainAsync", output_drain_async),
                   getter_entry("isPlaying", output_is_playing),
                   static_entry("openAsync", output_open_async),
                   method_entry("stop", output_stop),
                   static_entry("version", bridge_version),
                   method_entry("write", output_write),
                   method_entry("writeAsync", output_write_async),
               });
}

const Initialiser g_init_capture{register_capture_class};
const Initialiser g_init_output{register_output_class};
const Initialiser g_init_capture_properties{register_capture_class_properties};
const Initialiser g_init_output_properties{register_output_class_properties};

}  // namespace

}  // namespace kelvra_node
