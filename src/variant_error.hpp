// The shape every error type of the core shares: one of a closed set of kinds, each with its own
// payload, made implicitly from any of them so that `return std::unexpected(Kind{...})` reads as the
// error it is.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace kelvra {

template <typename... Kinds>
class VariantError {
 public:
  using Payload = std::variant<Kinds...>;

  template <typename T>
    requires std::is_constructible_v<Payload, T&&>
  VariantError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  const Payload& payload() const { return payload_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(payload_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&payload_); }

 private:
  Payload payload_;
};

}  // namespace kelvra
