/*
 * Supplies the deleters that OwnedHandle calls, and create_reference, which puts a new reference
 * under an owner so that it is deleted on every path.
 */
#include "napi_owners.hpp"

#include "js_errors.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

napi_status delete_reference(napi_env env, napi_ref reference) { return napi().napi_delete_reference(env, reference); }

napi_status delete_async_work(napi_env env, napi_async_work work) { return napi().napi_delete_async_work(env, work); }

std::expected<OwnedReference, NapiError> create_reference(napi_env env, napi_value value, uint32_t count,
                                                          const char* message) {
  napi_ref reference = nullptr;
  napi_status status = napi().napi_create_reference(env, value, count, &reference);
  // On failure no owner is built, so nothing is deleted.
  if (status != napi_ok) return std::unexpected(napi_call_error(status, message));
  return OwnedReference(env, reference);
}

}  // namespace kelvra_node
