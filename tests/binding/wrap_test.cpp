// Attaching a state to an object, in a host of our own: this program exports the Node-API functions
// that the attach calls, and makes allocation fail on demand.
#include <gtest/gtest.h>

#include <node_api.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "bridges.hpp"
#include "napi_table.hpp"

// Allocation failure on demand for the thread that arms it: at 0 its next allocation fails. Every
// form of new and delete forwards to malloc and free, so the sanitizers still see every block.
namespace {
thread_local int t_fail_countdown = -1;
}  // namespace

bool should_fail_allocation() noexcept { return t_fail_countdown >= 0 && t_fail_countdown-- == 0; }
#include "../cpp/failing_new.hpp"

namespace {

struct FakeHost {
  napi_finalize finalize = nullptr;
  void* data = nullptr;
  int wraps = 0;
  int tags = 0;
  int deleted_references = 0;
};
FakeHost host;
int reference_cell = 0;

}  // namespace

extern "C" {

napi_status napi_wrap(napi_env, napi_value, void* data, napi_finalize finalize, void*, napi_ref* result) {
  ++host.wraps;
  host.data = data;
  host.finalize = finalize;
  if (result) *result = reinterpret_cast<napi_ref>(&reference_cell);
  return napi_ok;
}

napi_status napi_type_tag_object(napi_env, napi_value, const napi_type_tag*) {
  ++host.tags;
  return napi_ok;
}

napi_status napi_remove_wrap(napi_env, napi_value, void** result) {
  if (result) *result = nullptr;
  return napi_ok;
}

napi_status napi_delete_reference(napi_env, napi_ref) {
  ++host.deleted_references;
  return napi_ok;
}

}  // extern "C"

namespace {

// A state that records its own release.
struct ProbeState final : kelvra_node::WrappedState {
  explicit ProbeState(bool* released) : released_(released) {}
  ~ProbeState() override { *released_ = true; }
  kelvra_node::StateKind kind() const override { return kelvra_node::StateKind::Capture; }
  bool* released_;
};

TEST(AttachState, OutOfMemoryInTheTableFailsTheAttachBeforeAnythingIsWrapped) {
  kelvra_node::load_napi_table();
  host = {};
  bool released = false;
  auto state = std::make_unique<ProbeState>(&released);
  napi_env env = reinterpret_cast<napi_env>(&host);
  napi_value object = reinterpret_cast<napi_value>(&host);

  napi_status status = napi_ok;
  t_fail_countdown = 0;
  EXPECT_NO_THROW(status = kelvra_node::attach_state(env, object, std::move(state)));
  t_fail_countdown = -1;

  EXPECT_EQ(status, napi_generic_failure);
  // Nothing owns the state but the failed call, which released it; the object got nothing.
  EXPECT_TRUE(released);
  EXPECT_EQ(host.wraps, 0);
  EXPECT_EQ(host.tags, 0);
}

TEST(AttachState, AttachedStateBelongsToTheObjectUntilItsFinalizer) {
  kelvra_node::load_napi_table();
  host = {};
  bool released = false;
  napi_env env = reinterpret_cast<napi_env>(&host);
  napi_value object = reinterpret_cast<napi_value>(&host);
  EXPECT_EQ(kelvra_node::attach_state(env, object, std::make_unique<ProbeState>(&released)), napi_ok);
  EXPECT_EQ(host.wraps, 1);
  EXPECT_EQ(host.tags, 1);
  EXPECT_FALSE(released);
  // The object is collected: the finalizer releases the state and the wrap's reference.
  ASSERT_NE(host.finalize, nullptr);
  host.finalize(env, host.data, nullptr);
  EXPECT_TRUE(released);
  EXPECT_EQ(host.deleted_references, 1);
}

}  // namespace
