// What write() and writeAsync() share: the Buffer argument, held for the length of the call, and
// the front of every write on the bridge. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "errors.hpp"
#include "napi_owners.hpp"
#include "speaker.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// A reference to the argument keeps the Buffer's memory alive while its bytes are read. Released
// by release() or, at the latest, when the object goes.
class BorrowedBuffer {
 public:
  static std::expected<BorrowedBuffer, NapiError> take(napi_env env, napi_value value);

  BorrowedBuffer(BorrowedBuffer&&) noexcept = default;
  BorrowedBuffer& operator=(BorrowedBuffer&&) = delete;
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;
  ~BorrowedBuffer() = default;

  std::span<const std::byte> bytes() const { return bytes_; }
  void release() {
    bytes_ = {};
    reference_.reset();
  }

 private:
  explicit BorrowedBuffer(OwnedReference reference) : reference_(std::move(reference)) {}

  OwnedReference reference_;
  std::span<const std::byte> bytes_;
};

// The front of write() and writeAsync(): `this` unwrapped, the Buffer argument borrowed while its
// bytes are converted, the lazy open and the write's turn. Empty for an empty Buffer; the Buffer is
// released before this returns either way, so the caller may reuse it at once.
std::expected<std::optional<kelvra::PendingWrite>, NapiError> take_output_write(napi_env env,
                                                                               napi_callback_info info);

}  // namespace kelvra_node
