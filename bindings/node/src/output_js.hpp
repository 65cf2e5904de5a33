// What write() and writeAsync() share: the Buffer argument, held for the length of the call, and
// the conversion of its bytes by the bridge's format. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "errors.hpp"
#include "options.hpp"

namespace kelvra_node {

using kelvra::NapiError;

// A reference to the argument keeps the Buffer's memory alive while its bytes are read. Released
// by release() or, at the latest, when the object goes.
class BorrowedBuffer {
 public:
  static std::expected<BorrowedBuffer, NapiError> take(napi_env env, napi_value value);

  BorrowedBuffer(BorrowedBuffer&& other) noexcept;
  BorrowedBuffer& operator=(BorrowedBuffer&&) = delete;
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;
  ~BorrowedBuffer() { release(); }

  std::span<const std::byte> bytes() const { return bytes_; }
  void release();

 private:
  BorrowedBuffer(napi_env env, napi_ref reference) : env_(env), reference_(reference) {}

  napi_env env_ = nullptr;
  napi_ref reference_ = nullptr;
  std::span<const std::byte> bytes_;
};

// A new sample buffer of its own: the caller may reuse the Buffer as soon as the call returns.
std::vector<float> convert_written_bytes(kelvra::SampleFormat format, std::span<const std::byte> bytes);

}  // namespace kelvra_node
