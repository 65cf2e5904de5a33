#include "speaker.hpp"

#include <utility>

namespace kelvra {

OutputBridgeState new_output_bridge_state(OutputSetup setup) {
  OutputBridgeState state;
  state.config = std::move(setup.config);
  state.format = setup.format;
  return state;
}

void drop_output_bridge_state(OutputBridgeState state) {
  { OutputConfig config = std::move(state.config); }
  state.session.reset();
  state.writer.reset();
}

}  // namespace kelvra
