// The class registry: filled by load-time initialisers while the module file is being loaded,
// read by every registration. Also the per-thread constructor table that registration fills.
#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra_node {

enum class PropertyKind { Constructor, Method, Getter, StaticMethod };

inline constexpr napi_property_attributes kInstanceAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
inline constexpr napi_property_attributes kStaticAttributes = napi_static;

struct PropertyEntry {
  std::string name;
  PropertyKind kind;
  napi_callback callback;
  napi_property_attributes attributes;
  bool is_constructor;
};

PropertyEntry constructor_entry(napi_callback callback);
PropertyEntry method_entry(std::string name, napi_callback callback);
PropertyEntry getter_entry(std::string name, napi_callback callback);
PropertyEntry static_entry(std::string name, napi_callback callback);

// Each native class has a process-unique key: the address of a tag object of its own.
using ClassKey = const void*;

// Creates the class's record when missing, sets its JavaScript name and appends the entries.
void record_class(ClassKey key, std::string js_name, std::vector<PropertyEntry> entries);

// The constructor of a class in the current thread's environment, as registration recorded it.
std::optional<napi_ref> constructor_reference(std::string_view js_name);

}  // namespace kelvra_node
