// Device selection: what the `device` option asks for, and the device of a list that answers it.
// Keeps no state: every selection enumerates afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "alsa/host.hpp"
#include "errors.hpp"
#include "options.hpp"

namespace kelvra {

namespace selector {
struct Default {};
struct Index { uint64_t index; };
struct Name { std::string query; };
struct Id { std::string id; };
}  // namespace selector
using DeviceSelector = std::variant<selector::Default, selector::Index, selector::Name, selector::Id>;

// Which list a selection looks in, and which "no device" errors it gives.
enum class SelectionDirection { Input, Output };

// Absent or null: the default device; a non-negative integer: an index; a string: a name query; an
// object: its string `id`. Anything else is InvalidArg with the option's own texts.
std::expected<DeviceSelector, NapiError> parse_device_selector(const std::optional<JsonValue>& value);

// The chosen device, from a host that lives for the selection only (the device keeps its own
// context reference).
std::expected<alsa::AudioDevice, NapiError> find_device(const DeviceSelector& selector, SelectionDirection direction);

}  // namespace kelvra
