// The exit hooks installed in a host of our own: this program exports the Node-API functions that
// the installation calls, keeps a `process` with a reallyExit() and a prependListener(), and makes
// any one step of building the reallyExit() wrapper fail. It runs no JavaScript: what the wrapper's
// script does at an exit is seen in tests/js/exit.test.js.
#include <gtest/gtest.h>

#include <node_api.h>

#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "leaving.hpp"
#include "napi_table.hpp"

namespace {

enum class Step { None, RunScript, CreateLeave, CallFactory, SetReallyExit };

struct FakeValue {
  std::string name;
  napi_callback callback = nullptr;  // a native function's
  std::map<std::string, FakeValue*> properties;
};

struct FakeHost {
  Step failing = Step::None;
  std::deque<FakeValue> values;
  FakeValue* global = make("global");
  FakeValue* process = make("process");
  FakeValue* original = make("original reallyExit");
  FakeValue* prepend = make("prependListener");
  FakeValue* factory = make("factory");
  FakeValue* wrapper = make("wrapper");
  FakeValue* pending = nullptr;
  std::vector<FakeValue*> prepended;        // what prependListener was given
  std::vector<FakeValue*> factory_args;     // what the factory was called with
  int calls = 0;                            // Node-API calls made, of every kind

  FakeHost() {
    global->properties["process"] = process;
    process->properties["reallyExit"] = original;
    process->properties["prependListener"] = prepend;
  }
  FakeValue* make(std::string name) {
    FakeValue& value = values.emplace_back();
    value.name = std::move(name);
    return &value;
  }
  // The step fails as a throwing engine would: an exception is left pending.
  bool fails(Step step) {
    if (failing != step) return false;
    pending = make("thrown at a failing step");
    return true;
  }
};

FakeHost* host = nullptr;

FakeValue* as_value(napi_value v) { return reinterpret_cast<FakeValue*>(v); }
napi_value as_napi(FakeValue* v) { return reinterpret_cast<napi_value>(v); }

bool is_function(const FakeValue* v) {
  return v->callback || v == host->original || v == host->prepend || v == host->factory || v == host->wrapper;
}

}  // namespace

extern "C" {

napi_status napi_get_global(napi_env, napi_value* result) {
  ++host->calls;
  *result = as_napi(host->global);
  return napi_ok;
}

napi_status napi_get_named_property(napi_env, napi_value object, const char* utf8name, napi_value* result) {
  ++host->calls;
  if (host->pending) return napi_pending_exception;
  auto& properties = as_value(object)->properties;
  auto found = properties.find(utf8name);
  *result = found == properties.end() ? as_napi(host->make("undefined")) : as_napi(found->second);
  return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value object, const char* utf8name, napi_value value) {
  ++host->calls;
  if (host->pending) return napi_pending_exception;
  if (std::string(utf8name) == "reallyExit" && host->fails(Step::SetReallyExit)) return napi_pending_exception;
  as_value(object)->properties[utf8name] = as_value(value);
  return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  ++host->calls;
  *result = is_function(as_value(value)) ? napi_function : napi_object;
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env, const char* str, size_t length, napi_value* result) {
  ++host->calls;
  *result = as_napi(host->make(length == NAPI_AUTO_LENGTH ? std::string(str) : std::string(str, length)));
  return napi_ok;
}

napi_status napi_create_function(napi_env, const char* utf8name, size_t length, napi_callback cb, void*,
                                 napi_value* result) {
  ++host->calls;
  if (host->pending) return napi_pending_exception;
  std::string name(utf8name, length == NAPI_AUTO_LENGTH ? std::char_traits<char>::length(utf8name) : length);
  if (name == "leave" && host->failing == Step::CreateLeave) return napi_generic_failure;
  FakeValue* function = host->make(name);
  function->callback = cb;
  *result = as_napi(function);
  return napi_ok;
}

napi_status napi_run_script(napi_env, napi_value, napi_value* result) {
  ++host->calls;
  if (host->pending) return napi_pending_exception;
  if (host->fails(Step::RunScript)) return napi_pending_exception;
  *result = as_napi(host->factory);
  return napi_ok;
}

napi_status napi_get_undefined(napi_env, napi_value* result) {
  ++host->calls;
  *result = as_napi(host->make("undefined"));
  return napi_ok;
}

napi_status napi_call_function(napi_env, napi_value, napi_value func, size_t argc, const napi_value* argv,
                               napi_value* result) {
  ++host->calls;
  if (host->pending) return napi_pending_exception;
  FakeValue* function = as_value(func);
  if (function == host->prepend && argc == 2) {
    host->prepended.push_back(as_value(argv[1]));
  } else if (function == host->factory) {
    for (size_t i = 0; i < argc; i++) host->factory_args.push_back(as_value(argv[i]));
    if (host->fails(Step::CallFactory)) return napi_pending_exception;
    *result = as_napi(host->wrapper);
    return napi_ok;
  } else {
    return napi_invalid_arg;
  }
  *result = as_napi(host->make("undefined"));
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool* result) {
  ++host->calls;
  *result = host->pending != nullptr;
  return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  ++host->calls;
  *result = as_napi(host->pending);
  host->pending = nullptr;
  return napi_ok;
}

}  // extern "C"

namespace {

struct InstallCase {
  const char* label;
  Step failing;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.label; }

class ExitHooks : public ::testing::TestWithParam<InstallCase> {};

TEST_P(ExitHooks, AFailedWrapperLeavesReallyExitAloneAndNothingPending) {
  kelvra_node::load_napi_table();
  FakeHost fake;
  fake.failing = GetParam().failing;
  host = &fake;
  napi_env env = reinterpret_cast<napi_env>(&fake);

  // Every call lands in the fake: a Node-API function it does not export would say so here.
  testing::internal::CaptureStderr();
  kelvra_node::install_leave_hooks(env);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(fake.pending, nullptr) << fake.pending->name;
  ASSERT_EQ(fake.prepended.size(), 1u);  // the 'exit' listener serves either way
  if (fake.failing == Step::None) {
    EXPECT_EQ(fake.process->properties["reallyExit"], fake.wrapper);
  } else {
    EXPECT_EQ(fake.process->properties["reallyExit"], fake.original);
  }
  host = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Steps, ExitHooks,
                         ::testing::Values(InstallCase{"none", Step::None}, InstallCase{"run_script", Step::RunScript},
                                           InstallCase{"create_leave", Step::CreateLeave},
                                           InstallCase{"call_factory", Step::CallFactory},
                                           InstallCase{"set_really_exit", Step::SetReallyExit}),
                         [](const ::testing::TestParamInfo<InstallCase>& info) {
                           return std::string(info.param.label);
                         });

// The script's wrapper calls the original itself. The one native step it takes first may meet an
// environment in any state, so it makes no Node-API call that could fail and keep the exit back.
TEST(ExitHooks, TheWrapperGetsTheOriginalAndALeaveStepThatCallsNoNodeApi) {
  kelvra_node::load_napi_table();
  FakeHost fake;
  host = &fake;
  napi_env env = reinterpret_cast<napi_env>(&fake);
  kelvra_node::install_leave_hooks(env);

  ASSERT_EQ(fake.factory_args.size(), 2u);
  EXPECT_EQ(fake.factory_args[0], fake.original);
  FakeValue* leave = fake.factory_args[1];
  ASSERT_NE(leave->callback, nullptr);

  fake.pending = fake.make("pending while the process exits");
  int calls = fake.calls;
  EXPECT_EQ(leave->callback(env, nullptr), nullptr);
  EXPECT_EQ(fake.calls, calls);
  host = nullptr;
}

}  // namespace
