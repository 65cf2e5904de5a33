#include "registry.hpp"

#include <atomic>
#include <immintrin.h>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "js_errors.hpp"
#include "leaving.hpp"
#include "napi_table.hpp"

namespace kelvra_node {

namespace {

struct ClassRecord {
  ClassKey key;
  std::string js_name;
  std::vector<PropertyEntry> entries;
};

// Function-local statics: the initialisers that fill the registry run during load, possibly before
// namespace-scope objects of this file are constructed.
std::shared_mutex& registry_lock() {
  static std::shared_mutex lock;
  return lock;
}
std::vector<ClassRecord>& registry() {
  static std::vector<ClassRecord> records;
  return records;
}

std::atomic<uint64_t> g_registrations{0};
std::atomic<bool> g_first_registration_done{false};

using ConstructorTable = std::unordered_map<std::string, napi_ref>;
thread_local ConstructorTable t_constructors;

// The first failure of a registration. It is thrown only once every class has been tried: an
// exception left pending would make the next class's napi_define_class refuse to run, and that
// class would be missing without a word.
struct RegistrationFailure {
  NapiError record;
  // What the failing call left pending (the engine threw inside it), taken aside meanwhile; thrown
  // in place of the record, as the throwing rule has it.
  napi_value exception = nullptr;
};

void note_failure(napi_env env, std::optional<RegistrationFailure>& first, napi_status status,
                  const std::string& message) {
  napi_value exception = nullptr;
  bool pending = false;
  if (napi().napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    // Cleared even when it is not the first failure, so that the classes after it still get defined.
    if (napi().napi_get_and_clear_last_exception(env, &exception) != napi_ok) exception = nullptr;
  }
  if (!first) first = RegistrationFailure{napi_call_error(status, message), exception};
}

void throw_registration_failure(napi_env env, const RegistrationFailure& failure) {
  if (failure.exception) {
    napi().napi_throw(env, failure.exception);
  } else {
    throw_error(env, failure.record);
  }
}

void define_class(napi_env env, napi_value exports, const ClassRecord& record, ConstructorTable& table,
                  std::optional<RegistrationFailure>& failure) {
  napi_callback constructor = nullptr;
  std::vector<napi_property_descriptor> descriptors;
  for (const auto& entry : record.entries) {
    if (entry.is_constructor) {
      if (!constructor) constructor = entry.callback;
      continue;
    }
    napi_property_descriptor d{};
    d.utf8name = entry.name.c_str();
    if (entry.kind == PropertyKind::Getter) {
      d.getter = entry.callback;
    } else {
      d.method = entry.callback;
    }
    d.attributes = entry.attributes;
    descriptors.push_back(d);
  }

  const std::string failed = "Failed to register class `" + record.js_name + "`";
  napi_value cls = nullptr;
  napi_status status = napi().napi_define_class(env, record.js_name.data(), record.js_name.size(), constructor,
                                                nullptr, descriptors.size(), descriptors.data(), &cls);
  if (status != napi_ok) {
    note_failure(env, failure, status, failed);
    return;
  }
  napi_ref ref = nullptr;
  if (napi().napi_create_reference(env, cls, 1, &ref) == napi_ok) table[record.js_name] = ref;
  status = napi().napi_set_named_property(env, exports, record.js_name.c_str(), cls);
  if (status != napi_ok) note_failure(env, failure, status, failed);
}

}  // namespace

PropertyEntry constructor_entry(napi_callback callback) {
  return {"constructor", PropertyKind::Constructor, callback, kInstanceAttributes, true};
}
PropertyEntry method_entry(std::string name, napi_callback callback) {
  return {std::move(name), PropertyKind::Method, callback, kInstanceAttributes, false};
}
PropertyEntry getter_entry(std::string name, napi_callback callback) {
  return {std::move(name), PropertyKind::Getter, callback, kInstanceAttributes, false};
}
PropertyEntry static_entry(std::string name, napi_callback callback) {
  return {std::move(name), PropertyKind::StaticMethod, callback, kStaticAttributes, false};
}

void record_class(ClassKey key, std::string js_name, std::vector<PropertyEntry> entries) {
  std::unique_lock lock(registry_lock());
  auto& records = registry();
  for (auto& record : records) {
    if (record.key == key) {
      record.js_name = std::move(js_name);
      for (auto& e : entries) record.entries.push_back(std::move(e));
      return;
    }
  }
  records.push_back(ClassRecord{key, std::move(js_name), std::move(entries)});
}

std::optional<napi_ref> constructor_reference(std::string_view js_name) {
  auto it = t_constructors.find(std::string(js_name));
  if (it == t_constructors.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvra_node

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                        napi_value exports) {
  using namespace kelvra_node;
  load_napi_table();

  // A later environment (a worker thread) waits until the first registration has defined its
  // classes; the first one never waits.
  if (g_registrations.fetch_add(1) != 0) {
    while (!g_first_registration_done.load()) _mm_pause();
  }

  ConstructorTable table;
  std::optional<RegistrationFailure> failure;
  {
    std::shared_lock lock(registry_lock());
    for (const auto& record : registry()) define_class(env, exports, record, table, failure);
  }
  t_constructors = std::move(table);
  // Before any failure is thrown: the hooks' own Node-API calls would meet a pending exception.
  install_leave_hooks(env);
  // Still pending when this returns, so Node.js reports it to the code that loaded the module.
  if (failure) throw_registration_failure(env, *failure);

  g_first_registration_done.store(true);
  return exports;
}
