// Registration of the two classes in a host of our own: this program exports the few Node-API
// functions that registration calls, so the add-on's table finds them as it would find Node's, and
// the fake can make any class's definition fail. The fake keeps Node's rule that a call made while
// an exception is pending refuses to run.
#include <gtest/gtest.h>

#include <node_api.h>

#include <deque>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "registry.hpp"

namespace {

struct FakeValue {
  std::string text;     // a string's text, an error's message, a class's name
  std::string code;     // an error's code
  bool is_error = false;
};

struct FakeHost {
  std::deque<FakeValue> values;
  std::set<std::string> failing_define;  // napi_define_class fails for these names
  bool define_throws = false;            // ... and leaves an exception of the engine pending
  std::set<std::string> failing_set;     // napi_set_named_property fails for these names
  std::vector<std::string> define_calls;
  std::vector<std::string> exported;
  FakeValue* pending = nullptr;

  napi_value make(FakeValue v) {
    values.push_back(std::move(v));
    return reinterpret_cast<napi_value>(&values.back());
  }
};

FakeHost* host = nullptr;

FakeValue* as_value(napi_value v) { return reinterpret_cast<FakeValue*>(v); }

}  // namespace

extern "C" {

// The add-on's entry point, under test.
napi_value napi_register_module_v1(napi_env env, napi_value exports);

napi_status napi_define_class(napi_env, const char* utf8name, size_t length, napi_callback, void*, size_t,
                              const napi_property_descriptor*, napi_value* result) {
  if (host->pending) return napi_pending_exception;
  std::string name(utf8name, length);
  host->define_calls.push_back(name);
  if (host->failing_define.count(name)) {
    if (host->define_throws) {
      host->pending = as_value(host->make({"thrown by the engine while defining " + name, "", true}));
      return napi_pending_exception;
    }
    return napi_generic_failure;
  }
  *result = host->make({name, "", false});
  return napi_ok;
}

napi_status napi_create_reference(napi_env, napi_value, uint32_t, napi_ref* result) {
  static int refs = 0;
  *result = reinterpret_cast<napi_ref>(&++refs);
  return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value, const char* utf8name, napi_value) {
  if (host->pending) return napi_pending_exception;
  if (host->failing_set.count(utf8name)) return napi_object_expected;
  host->exported.push_back(utf8name);
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = host->pending != nullptr;
  return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = reinterpret_cast<napi_value>(host->pending);
  host->pending = nullptr;
  return napi_ok;
}

napi_status napi_throw(napi_env, napi_value error) {
  if (host->pending) return napi_pending_exception;
  host->pending = as_value(error);
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env, const char* str, size_t length, napi_value* result) {
  *result = host->make({std::string(str, length == NAPI_AUTO_LENGTH ? std::char_traits<char>::length(str) : length),
                        "", false});
  return napi_ok;
}

napi_status napi_create_error(napi_env, napi_value code, napi_value msg, napi_value* result) {
  *result = host->make({as_value(msg)->text, code ? as_value(code)->text : "", true});
  return napi_ok;
}

}  // extern "C"

namespace {

struct RegistrationCase {
  const char* label;
  std::set<std::string> failing_define;
  bool define_throws;
  std::set<std::string> failing_set;
  std::vector<std::string> exported;
  // The exception still pending when the entry point returns: its message and code.
  std::optional<std::pair<std::string, std::string>> thrown;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.label; }

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, EveryClassIsTriedAndTheFirstFailureIsThrownAtTheEnd) {
  const RegistrationCase& c = GetParam();
  FakeHost fake;
  fake.failing_define = c.failing_define;
  fake.define_throws = c.define_throws;
  fake.failing_set = c.failing_set;
  host = &fake;
  napi_env env = reinterpret_cast<napi_env>(&fake);
  napi_value exports = fake.make({"exports", "", false});

  EXPECT_EQ(napi_register_module_v1(env, exports), exports);

  const std::vector<std::string> both = {"KelvraBridge", "KelvraOutputBridge"};
  EXPECT_EQ(fake.define_calls, both);
  EXPECT_EQ(fake.exported, c.exported);
  if (c.thrown) {
    ASSERT_NE(fake.pending, nullptr);
    EXPECT_EQ(fake.pending->text, c.thrown->first);
    EXPECT_EQ(fake.pending->code, c.thrown->second);
  } else {
    EXPECT_EQ(fake.pending, nullptr) << fake.pending->text;
  }
  // Only a class that was defined has a constructor for openAsync.
  for (const auto& name : both) {
    EXPECT_EQ(kelvra_node::constructor_reference(name).has_value(), !c.failing_define.count(name)) << name;
  }
  host = nullptr;
}

const std::string kCaptureFailed = "Failed to register class `KelvraBridge`";
const std::string kOutputFailed = "Failed to register class `KelvraOutputBridge`";

INSTANTIATE_TEST_SUITE_P(
    Failures, Registration,
    ::testing::Values(
        RegistrationCase{"none", {}, false, {}, {"KelvraBridge", "KelvraOutputBridge"}, std::nullopt},
        RegistrationCase{"first_define", {"KelvraBridge"}, false, {}, {"KelvraOutputBridge"},
                         std::pair{kCaptureFailed, std::string("GenericFailure")}},
        RegistrationCase{"second_define", {"KelvraOutputBridge"}, false, {}, {"KelvraBridge"},
                         std::pair{kOutputFailed, std::string("GenericFailure")}},
        RegistrationCase{"both_defines", {"KelvraBridge", "KelvraOutputBridge"}, false, {}, {},
                         std::pair{kCaptureFailed, std::string("GenericFailure")}},
        // The engine's own exception is the one that reaches the loader, and it did not stop the
        // other class either.
        RegistrationCase{"first_define_throws", {"KelvraBridge"}, true, {}, {"KelvraOutputBridge"},
                         std::pair{std::string("thrown by the engine while defining KelvraBridge"), std::string()}},
        RegistrationCase{"first_export", {}, false, {"KelvraBridge"}, {"KelvraOutputBridge"},
                         std::pair{kCaptureFailed, std::string("ObjectExpected")}},
        RegistrationCase{"export_then_define", {"KelvraOutputBridge"}, false, {"KelvraBridge"}, {},
                         std::pair{kCaptureFailed, std::string("ObjectExpected")}}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.label); });

}  // namespace
