/* The least an awaited writeAsync() per chunk can cost in Node-API itself: `write(buffer)` creates a
 * Promise and queues one async work item, whose execute step (on a pool thread) only sleeps until
 * the chunk's due time on an absolute monotonic clock, as a send into a full output queue waits for
 * room, and whose complete step (on the JavaScript thread) resolves the Promise with undefined and
 * deletes the work item. With `convert` set, the call step also converts the Buffer's int16 bytes
 * into a fresh float buffer, handed to the execute step and freed in the complete step, as
 * kelvra's call step does.
 *
 *   start(periodMs), write(buffer, convert) -> Promise: driven by bench/floor/async_floor.js. */
#define NAPI_VERSION 8
#include <node_api.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static struct timespec next_due;
static long period_ns;

struct work {
  napi_deferred deferred;
  napi_async_work handle;
  struct timespec due;
  float *samples;
};

static void execute(napi_env env, void *data) {
  (void)env;
  struct work *w = data;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &w->due, NULL) != 0) {
  }
}

static void complete(napi_env env, napi_status status, void *data) {
  (void)status;
  struct work *w = data;
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  napi_resolve_deferred(env, w->deferred, undefined);
  napi_delete_async_work(env, w->handle);
  free(w->samples);
  free(w);
}

static napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  double ms = 100;
  napi_get_value_double(env, argv[0], &ms);
  period_ns = (long)(ms * 1e6);
  clock_gettime(CLOCK_MONOTONIC, &next_due);
  return NULL;
}

static napi_value write_chunk(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  bool convert = false;
  napi_get_value_bool(env, argv[1], &convert);
  struct work *w = calloc(1, sizeof *w);
  if (convert) {
    void *bytes = NULL;
    size_t length = 0;
    napi_get_buffer_info(env, argv[0], &bytes, &length);
    size_t n = length / 2;
    w->samples = malloc(n * sizeof(float) + 1);
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      memcpy(&v, (const char *)bytes + 2 * i, 2);
      w->samples[i] = (float)v * (1.0f / 32768.0f);
    }
  }
  next_due.tv_nsec += period_ns;
  while (next_due.tv_nsec >= 1000000000L) {
    next_due.tv_nsec -= 1000000000L;
    next_due.tv_sec += 1;
  }
  w->due = next_due;
  napi_value promise, name;
  napi_create_promise(env, &w->deferred, &promise);
  napi_get_undefined(env, &name);
  napi_create_async_work(env, promise, name, execute, complete, w, &w->handle);
  napi_queue_async_work(env, w->handle);
  return promise;
}

NAPI_MODULE_INIT() {
  napi_property_descriptor props[] = {
      {"start", NULL, start, NULL, NULL, NULL, napi_default, NULL},
      {"write", NULL, write_chunk, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, 2, props);
  return exports;
}
