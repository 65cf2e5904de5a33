#include "napi_owners.hpp"

#include "js_errors.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

std::expected<OwnedReference, NapiError> OwnedReference::create(napi_env env, napi_value value, uint32_t count,
                                                                const char* message) {
  napi_ref reference = nullptr;
  napi_status status = napi().napi_create_reference(env, value, count, &reference);
  if (status != napi_ok) return std::unexpected(napi_call_error(status, message));
  return OwnedReference(env, reference);
}

void OwnedReference::reset() {
  if (napi_ref reference = std::exchange(reference_, nullptr)) napi().napi_delete_reference(env_, reference);
}

napi_status OwnedAsyncWork::reset() {
  napi_async_work work = std::exchange(work_, nullptr);
  return work ? napi().napi_delete_async_work(env_, work) : napi_ok;
}

}  // namespace kelvra_node
