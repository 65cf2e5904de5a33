// Owners of Node-API handles that must be given back on every path, in the manner of a scoped
// reference: whichever way a call step leaves, the handle goes with its owner. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <expected>
#include <utility>

#include "errors.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// A napi_ref, deleted when its owner goes (or by reset()).
class OwnedReference {
 public:
  OwnedReference() = default;
  OwnedReference(napi_env env, napi_ref reference) : env_(env), reference_(reference) {}
  OwnedReference(OwnedReference&& other) noexcept
      : env_(other.env_), reference_(std::exchange(other.reference_, nullptr)) {}
  OwnedReference& operator=(OwnedReference&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      reference_ = std::exchange(other.reference_, nullptr);
    }
    return *this;
  }
  OwnedReference(const OwnedReference&) = delete;
  OwnedReference& operator=(const OwnedReference&) = delete;
  ~OwnedReference() { reset(); }

  // A reference with `count` strong counts to `value`; `message` is the failure's text.
  static std::expected<OwnedReference, NapiError> create(napi_env env, napi_value value, uint32_t count,
                                                         const char* message);

  napi_ref get() const { return reference_; }
  // Hands the reference over to a new owner, which deletes it.
  napi_ref release() { return std::exchange(reference_, nullptr); }
  void reset();

 private:
  napi_env env_ = nullptr;
  napi_ref reference_ = nullptr;
};

// A napi_async_work, deleted when its owner goes (or by reset()).
class OwnedAsyncWork {
 public:
  OwnedAsyncWork() = default;
  OwnedAsyncWork(napi_env env, napi_async_work work) : env_(env), work_(work) {}
  OwnedAsyncWork(OwnedAsyncWork&& other) noexcept : env_(other.env_), work_(std::exchange(other.work_, nullptr)) {}
  OwnedAsyncWork& operator=(OwnedAsyncWork&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      work_ = std::exchange(other.work_, nullptr);
    }
    return *this;
  }
  OwnedAsyncWork(const OwnedAsyncWork&) = delete;
  OwnedAsyncWork& operator=(const OwnedAsyncWork&) = delete;
  ~OwnedAsyncWork() { reset(); }

  napi_async_work get() const { return work_; }
  // Deletes the work now and gives the status of the deletion (napi_ok when there was none).
  napi_status reset();

 private:
  napi_env env_ = nullptr;
  napi_async_work work_ = nullptr;
};

}  // namespace kelvra_node
