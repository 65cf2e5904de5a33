// Leaving an environment (process.exit(), worker.terminate()) without waiting for audio. JavaScript
// thread only.
#pragma once

#include <node_api.h>

namespace kelvra_node {

// Registers this environment's hooks; called once per registration. A hook that cannot be
// registered is left out: the module still loads, only a leave may then wait for queued audio.
void install_leave_hooks(napi_env env);

// Pool work of writeAsync and drainAsync that has been queued and not yet completed, counted per
// environment: the loop-turn hook looks at the environment only while some is pending.
void note_output_work_queued();
void note_output_work_completed();

// Whether `env` has begun to leave (Node-API no longer calls into its JavaScript). Asked on the
// environment's own thread only; runs no JavaScript.
bool environment_leaving(napi_env env);

}  // namespace kelvra_node
