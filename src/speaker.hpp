// The native state behind one KelvraOutputBridge. The output device is opened lazily by the first
// non-empty write; until then the state holds only its configuration and format.
#pragma once

#include <optional>

#include "device.hpp"
#include "options.hpp"

namespace kelvra {

// An open output stream with its queue and shared counters: present from the lazy open to stop().
struct OutputSession {};
// A second sending end into the same session, copied by async writes and drains.
struct OutputWriter {};

struct OutputBridgeState {
  OutputConfig config;
  std::optional<OutputSession> session;
  std::optional<OutputWriter> writer;
  SampleFormat format = SampleFormat::Int16;
};

// A new bridge: the setup's configuration and format, no session, no writer.
OutputBridgeState new_output_bridge_state(OutputSetup setup);

// Releases the configuration, then the session (stopping its stream), then the writer.
void drop_output_bridge_state(OutputBridgeState state);

}  // namespace kelvra
