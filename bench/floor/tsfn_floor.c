/* The least the JavaScript side of a capture can cost: a thread of this add-on wakes once per
 * period on an absolute monotonic timer and posts through a Node-API thread-safe function, and the
 * JavaScript callback is called for it. Modes: 0 posts nothing and calls the callback with no
 * argument; 1 posts a fresh malloc'd buffer of `bytes`, which the call-JS step wraps in an external
 * Buffer (freed by its finalizer), as kelvra delivers a chunk; 2 copies those bytes into a new Buffer
 * (napi_create_buffer_copy) and frees them at once.
 *
 *   start(callback, periodMs, bytes, mode), stop(): driven by bench/floor/tsfn_floor.js. */
#define NAPI_VERSION 8
#include <node_api.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static napi_threadsafe_function tsfn;
static pthread_t thread;
static volatile int running;
static long period_ns;
static size_t bytes;
static int mode;

struct payload {
  size_t n;
  unsigned char data[];
};

static void free_payload(napi_env env, void *data, void *hint) {
  (void)env;
  (void)data;
  free(hint);
}

static void call_js(napi_env env, napi_value cb, void *context, void *data) {
  (void)context;
  struct payload *p = data;
  if (!env || !cb) {
    free(p);
    return;
  }
  napi_value undefined, args[2], result;
  napi_get_undefined(env, &undefined);
  if (p == NULL) { /* mode 0 */
    napi_call_function(env, undefined, cb, 0, NULL, &result);
    return;
  }
  napi_get_null(env, &args[0]);
  if (mode == 1) { /* a late delivery after a mode change still frees its payload either way */
    napi_create_external_buffer(env, p->n, p->data, free_payload, p, &args[1]);
  } else {
    void *copy;
    napi_create_buffer_copy(env, p->n, p->data, &copy, &args[1]);
    free(p);
  }
  napi_call_function(env, undefined, cb, 2, args, &result);
}

static void *run(void *arg) {
  (void)arg;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (running) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    struct payload *p = NULL;
    if (mode != 0) {
      p = malloc(sizeof *p + bytes);
      p->n = bytes;
      memset(p->data, 0, bytes);
    }
    if (napi_call_threadsafe_function(tsfn, p, napi_tsfn_nonblocking) != napi_ok) free(p);
  }
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  return NULL;
}

static napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4], name;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  double ms;
  int64_t n;
  int32_t m;
  napi_get_value_double(env, argv[1], &ms);
  napi_get_value_int64(env, argv[2], &n);
  napi_get_value_int32(env, argv[3], &m);
  period_ns = (long)(ms * 1e6);
  bytes = (size_t)n;
  mode = m;
  napi_create_string_utf8(env, "tsfn_floor", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv[0], NULL, name, 0, 1, NULL, NULL, NULL, call_js, &tsfn);
  running = 1;
  pthread_create(&thread, NULL, run, NULL);
  return NULL;
}

static napi_value stop(napi_env env, napi_callback_info info) {
  (void)env;
  (void)info;
  running = 0;
  pthread_join(thread, NULL);
  return NULL;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  napi_create_function(env, "start", NAPI_AUTO_LENGTH, start, NULL, &fn);
  napi_set_named_property(env, exports, "start", fn);
  napi_create_function(env, "stop", NAPI_AUTO_LENGTH, stop, NULL, &fn);
  napi_set_named_property(env, exports, "stop", fn);
  return exports;
}
