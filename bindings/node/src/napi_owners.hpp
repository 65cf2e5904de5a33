// Owners of Node-API handles that must be given back on every path, in the manner of a scoped
// reference: whichever way a call step leaves, the handle goes with its owner. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <expected>
#include <utility>

#include "errors.hpp"

namespace kelvra_node {

using kelvra::NapiError;

napi_status delete_reference(napi_env env, napi_ref reference);
napi_status delete_async_work(napi_env env, napi_async_work work);

// One handle, deleted through `Delete` when its owner goes (or by reset()).
template <typename Handle, napi_status (*Delete)(napi_env, Handle)>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(napi_env env, Handle handle) : env_(env), handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : env_(other.env_), handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  Handle get() const { return handle_; }
  // Hands the handle to a new owner, which deletes it.
  Handle release() { return std::exchange(handle_, nullptr); }
  // Deletes the handle now and gives the status of the deletion (napi_ok when there was none).
  napi_status reset() {
    Handle handle = std::exchange(handle_, nullptr);
    return handle ? Delete(env_, handle) : napi_ok;
  }

 private:
  napi_env env_ = nullptr;
  Handle handle_ = nullptr;
};

using OwnedReference = OwnedHandle<napi_ref, delete_reference>;
using OwnedAsyncWork = OwnedHandle<napi_async_work, delete_async_work>;

// A reference with `count` strong counts to `value`; `message` is the failure's text.
std::expected<OwnedReference, NapiError> create_reference(napi_env env, napi_value value, uint32_t count,
                                                          const char* message);

}  // namespace kelvra_node
