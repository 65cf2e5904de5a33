// The Node-API function table. The add-on links no Node library: every Node-API function it calls
// is looked up in the host process at registration and called through this table. The types come
// from the Node-API headers; the functions declared there are never called directly (the module
// is linked with -z defs, so a direct call would not link).
#pragma once

#include <node_api.h>

namespace kelvra_node {

// Every Node-API function the binding calls. Add a name here before calling it through `napi()`.
#define KELVRA_NAPI_FUNCTIONS(X)         \
  X(napi_add_async_cleanup_hook)         \
  X(napi_call_function)                  \
  X(napi_call_threadsafe_function)       \
  X(napi_check_object_type_tag)          \
  X(napi_coerce_to_string)               \
  X(napi_create_array_with_length)       \
  X(napi_create_async_work)              \
  X(napi_create_buffer)                  \
  X(napi_create_buffer_copy)             \
  X(napi_create_double)                  \
  X(napi_create_error)                   \
  X(napi_create_external_buffer)         \
  X(napi_create_function)                \
  X(napi_create_object)                  \
  X(napi_create_promise)                 \
  X(napi_create_reference)               \
  X(napi_create_string_utf8)             \
  X(napi_create_threadsafe_function)     \
  X(napi_create_uint32)                  \
  X(napi_define_class)                   \
  X(napi_define_properties)              \
  X(napi_delete_async_work)              \
  X(napi_delete_reference)               \
  X(napi_fatal_exception)                \
  X(napi_get_and_clear_last_exception)   \
  X(napi_get_array_length)               \
  X(napi_get_boolean)                    \
  X(napi_get_buffer_info)                \
  X(napi_get_cb_info)                    \
  X(napi_get_element)                    \
  X(napi_get_global)                     \
  X(napi_get_named_property)             \
  X(napi_get_null)                       \
  X(napi_get_property)                   \
  X(napi_get_property_names)             \
  X(napi_get_reference_value)            \
  X(napi_get_undefined)                  \
  X(napi_get_uv_event_loop)              \
  X(napi_get_value_bigint_int64)         \
  X(napi_get_value_bigint_uint64)        \
  X(napi_get_value_bool)                 \
  X(napi_get_value_double)               \
  X(napi_get_value_string_utf8)          \
  X(napi_get_value_uint32)               \
  X(napi_is_array)                       \
  X(napi_is_error)                       \
  X(napi_is_exception_pending)           \
  X(napi_new_instance)                   \
  X(napi_queue_async_work)               \
  X(napi_reference_unref)                \
  X(napi_reject_deferred)                \
  X(napi_remove_async_cleanup_hook)      \
  X(napi_release_threadsafe_function)    \
  X(napi_remove_wrap)                    \
  X(napi_resolve_deferred)               \
  X(napi_run_script)                     \
  X(napi_set_element)                    \
  X(napi_set_named_property)             \
  X(napi_throw)                          \
  X(napi_throw_error)                    \
  X(napi_type_tag_object)                \
  X(napi_typeof)                         \
  X(napi_unwrap)                         \
  X(napi_wrap)

struct NapiTable {
#define KELVRA_NAPI_SLOT(name) decltype(&::name) name = nullptr;
  KELVRA_NAPI_FUNCTIONS(KELVRA_NAPI_SLOT)
#undef KELVRA_NAPI_SLOT
};

// The filled table. Valid once `load_napi_table()` has run (the first registration does it).
const NapiTable& napi();

// Looks every name up in the host (dlopen(NULL) + dlsym). A name the host does not export gets a
// stand-in that writes "Node-API symbol NAME has not been loaded" to standard error on each call
// and returns napi_generic_failure. Safe to call from several threads; the values are always the same.
void load_napi_table();

}  // namespace kelvra_node
