/* A tiny Node-API add-on that is not ours: it wraps and type-tags objects with data and a tag of its
 * own, the way any other add-on in the same process might. The JavaScript suites hand its objects to
 * kelvra's members to check that they are refused rather than taken for kelvra's own state.
 *
 *   wrap(object, alsoTag) -> object   wraps `object` (and tags it when alsoTag is true)
 *   tag(object) -> object             only tags `object`
 *   owns(object) -> boolean           whether `object` still carries this add-on's wrapped data
 */
#include <node_api.h>

#include <stdint.h>
#include <stdlib.h>

/* The wrapped data starts with a null word where a C++ object would keep its virtual table, so
 * code that took it for one of its own polymorphic objects would crash at once instead of
 * appearing to work. */
typedef struct {
  const void* not_a_vtable;
  uint64_t marker;
} ForeignData;

static const uint64_t kMarker = 0x666f726569676e21ULL;
static const napi_type_tag kForeignTag = {0x1d2c3b4a59687786ULL, 0x95a4b3c2d1e0f00fULL};

static void free_data(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free(data);
}

static napi_value first_arg(napi_env env, napi_callback_info info, napi_value* second) {
  size_t argc = 2;
  napi_value argv[2] = {NULL, NULL};
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok) return NULL;
  if (second) *second = argv[1];
  return argv[0];
}

static napi_value fail(napi_env env, const char* what) {
  napi_throw_error(env, "FOREIGN", what);
  return NULL;
}

static napi_value wrap(napi_env env, napi_callback_info info) {
  napi_value also_tag = NULL;
  napi_value object = first_arg(env, info, &also_tag);
  ForeignData* data = malloc(sizeof *data);
  if (!object || !data) return fail(env, "bad call");
  data->not_a_vtable = NULL;
  data->marker = kMarker;
  if (napi_wrap(env, object, data, free_data, NULL, NULL) != napi_ok) {
    free(data);
    return fail(env, "napi_wrap failed");
  }
  bool tag = false;
  if (also_tag && napi_get_value_bool(env, also_tag, &tag) == napi_ok && tag &&
      napi_type_tag_object(env, object, &kForeignTag) != napi_ok) {
    return fail(env, "napi_type_tag_object failed");
  }
  return object;
}

static napi_value tag(napi_env env, napi_callback_info info) {
  napi_value object = first_arg(env, info, NULL);
  if (!object || napi_type_tag_object(env, object, &kForeignTag) != napi_ok) return fail(env, "tag failed");
  return object;
}

static napi_value owns(napi_env env, napi_callback_info info) {
  napi_value object = first_arg(env, info, NULL);
  void* data = NULL;
  bool result = object && napi_unwrap(env, object, &data) == napi_ok && data &&
                ((ForeignData*)data)->marker == kMarker;
  napi_value value = NULL;
  napi_get_boolean(env, result, &value);
  return value;
}

NAPI_MODULE_INIT() {
  napi_property_descriptor props[] = {
      {"wrap", NULL, wrap, NULL, NULL, NULL, napi_enumerable, NULL},
      {"tag", NULL, tag, NULL, NULL, NULL, napi_enumerable, NULL},
      {"owns", NULL, owns, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  if (napi_define_properties(env, exports, sizeof props / sizeof props[0], props) != napi_ok) return NULL;
  return exports;
}
