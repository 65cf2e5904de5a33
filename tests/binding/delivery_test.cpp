// Delivering a captured chunk to the JavaScript callback, in a host of our own: as an external
// Buffer over the chunk's slot, as a copy where the host refuses external buffers, and not at all
// while the function is torn down. Where the slot goes afterwards is seen through the store: a
// store whose every slot is held hands a given-back slot out again before it grows. And the
// thread-safe function's two ends, the sink's release and the host's destruction, in every order.
#include <gtest/gtest.h>

#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "bridges.hpp"
#include "chunk_store.hpp"
#include "napi_table.hpp"

namespace {

// A thread-safe function as the host keeps it. Destroying it runs its finalizer; the record stays
// so that what comes after can be counted.
struct FakeFunction {
  void* finalize_data = nullptr;
  napi_finalize finalize = nullptr;
  bool destroyed = false;
  int posts = 0;
  int releases = 0;
  // Calls that would reach freed memory in a real host.
  int after_destruction = 0;
};

struct FakeHost {
  std::list<FakeFunction> functions;
  // What napi_call_threadsafe_function answers; a refused call leaves the data with the caller.
  napi_status call_status = napi_ok;
  bool refuse_external = false;
  // The external Buffer: its bytes and what the host would call when collecting it.
  void* external_data = nullptr;
  size_t external_length = 0;
  napi_finalize finalize = nullptr;
  void* finalize_hint = nullptr;
  std::vector<uint8_t> copied;
  int calls = 0;
  size_t argc = 0;
  napi_value args[2] = {nullptr, nullptr};
};
FakeHost host;
int undefined_cell, null_cell, buffer_cell, callback_cell, env_cell, string_cell;
napi_value as_value(int& cell) { return reinterpret_cast<napi_value>(&cell); }
napi_env env() { return reinterpret_cast<napi_env>(&env_cell); }

FakeFunction& function_of(napi_threadsafe_function handle) { return *reinterpret_cast<FakeFunction*>(handle); }

void destroy(FakeFunction& function) {
  function.destroyed = true;
  function.finalize(env(), function.finalize_data, nullptr);
}

}  // namespace

extern "C" {

napi_status napi_create_string_utf8(napi_env, const char*, size_t, napi_value* result) {
  *result = as_value(string_cell);
  return napi_ok;
}

napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t, size_t,
                                            void* finalize_data, napi_finalize finalize, void*,
                                            napi_threadsafe_function_call_js, napi_threadsafe_function* result) {
  FakeFunction& function = host.functions.emplace_back();
  function.finalize_data = finalize_data;
  function.finalize = finalize;
  *result = reinterpret_cast<napi_threadsafe_function>(&function);
  return napi_ok;
}

napi_status napi_call_threadsafe_function(napi_threadsafe_function handle, void* data,
                                          napi_threadsafe_function_call_mode) {
  FakeFunction& function = function_of(handle);
  if (function.destroyed) ++function.after_destruction;
  ++function.posts;
  if (host.call_status != napi_ok) return host.call_status;
  (void)kelvra::ChunkBytes::adopt(data);  // delivered and collected at once
  return napi_ok;
}

napi_status napi_release_threadsafe_function(napi_threadsafe_function handle, napi_threadsafe_function_release_mode) {
  FakeFunction& function = function_of(handle);
  if (function.destroyed) ++function.after_destruction;
  ++function.releases;
  return napi_ok;
}

napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = as_value(undefined_cell);
  return napi_ok;
}

napi_status napi_get_null(napi_env, napi_value* result) {
  *result = as_value(null_cell);
  return napi_ok;
}

napi_status napi_create_external_buffer(napi_env, size_t length, void* data, napi_finalize finalize, void* hint,
                                        napi_value* result) {
  if (host.refuse_external) return napi_no_external_buffers_allowed;
  host.external_data = data;
  host.external_length = length;
  host.finalize = finalize;
  host.finalize_hint = hint;
  *result = as_value(buffer_cell);
  return napi_ok;
}

napi_status napi_create_buffer_copy(napi_env, size_t length, const void* data, void** result_data,
                                    napi_value* result) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  host.copied.assign(bytes, bytes + length);
  if (result_data) *result_data = host.copied.data();
  *result = as_value(buffer_cell);
  return napi_ok;
}

napi_status napi_call_function(napi_env, napi_value, napi_value, size_t argc, const napi_value* argv,
                               napi_value* result) {
  ++host.calls;
  host.argc = argc;
  for (size_t i = 0; i < argc && i < 2; ++i) host.args[i] = argv[i];
  *result = as_value(undefined_cell);
  return napi_ok;
}

}  // extern "C"

namespace {

// A store with a full block's worth of chunks held, and one more chunk of known bytes to deliver.
struct FullStore {
  kelvra::ChunkStore store{64};
  std::vector<kelvra::ChunkBytes> held;
  kelvra::ChunkBytes chunk;
  FullStore() {
    for (size_t i = 1; i < store.slots_per_block(); ++i) held.push_back(store.take());
    chunk = store.take();
    for (size_t i = 0; i < chunk.size(); ++i) chunk.data()[i] = static_cast<uint8_t>(i);
  }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvra_node::load_napi_table();
    host = {};
  }
};

TEST_F(Delivery, ExternalBufferWrapsTheSlotUntilItIsCollected) {
  FullStore s;
  uint8_t* bytes = s.chunk.data();
  kelvra_node::deliver_capture_chunk(env(), as_value(callback_cell), nullptr, s.chunk.release());

  EXPECT_EQ(host.external_data, bytes) << "the Buffer is the slot's own memory, not a copy";
  EXPECT_EQ(host.external_length, 64u);
  ASSERT_EQ(host.calls, 1);
  ASSERT_EQ(host.argc, 2u);
  EXPECT_EQ(host.args[0], as_value(null_cell));
  EXPECT_EQ(host.args[1], as_value(buffer_cell));
  // Still the Buffer's: the next slot comes from a new block.
  kelvra::ChunkBytes next = s.store.take();
  EXPECT_NE(next.data(), bytes);
  // Collected: the slot comes back, and the store it belongs to outlives its owner until then.
  ASSERT_NE(host.finalize, nullptr);
  s.held.clear();
  next = kelvra::ChunkBytes();
  { kelvra::ChunkStore gone = std::move(s.store); }
  host.finalize(env(), host.external_data, host.finalize_hint);
}

TEST_F(Delivery, ARefusedExternalBufferIsACopyAndTheSlotComesBackAtOnce) {
  host.refuse_external = true;
  FullStore s;
  uint8_t* bytes = s.chunk.data();
  std::vector<uint8_t> want(bytes, bytes + 64);
  kelvra_node::deliver_capture_chunk(env(), as_value(callback_cell), nullptr, s.chunk.release());

  EXPECT_EQ(host.copied, want);
  ASSERT_EQ(host.calls, 1);
  EXPECT_EQ(host.args[1], as_value(buffer_cell));
  EXPECT_EQ(s.store.take().data(), bytes) << "the slot was given back for the next chunk";
}

TEST_F(Delivery, DuringTeardownNothingIsCalledAndTheSlotComesBack) {
  for (bool null_env : {true, false}) {
    SCOPED_TRACE(null_env ? "no environment" : "no callback");
    host = {};
    FullStore s;
    uint8_t* bytes = s.chunk.data();
    kelvra_node::deliver_capture_chunk(null_env ? nullptr : env(), null_env ? as_value(callback_cell) : nullptr,
                                       nullptr, s.chunk.release());
    EXPECT_EQ(host.calls, 0);
    EXPECT_EQ(host.external_data, nullptr);
    EXPECT_EQ(s.store.take().data(), bytes);
  }
}

// Environment teardown destroys the function whenever it comes: after the worker's release, while
// the worker still holds the sink, or just as the worker's last reference goes, before the sink has
// looked at whether it may release. Whatever the order, nothing is posted or released once the
// function is destroyed, and a function the host still has is released once.
TEST_F(Delivery, TheSinkNeverPostsToOrReleasesAFunctionTheHostDestroyed) {
  enum class Teardown { AfterTheRelease, WhileTheSinkIsHeld, AsTheLastReferenceGoes };
  struct Case {
    const char* what;
    Teardown teardown;
    int posts;
    int releases;
  };
  const Case cases[] = {
      {"after the release", Teardown::AfterTheRelease, 2, 1},
      {"while the sink is held", Teardown::WhileTheSinkIsHeld, 1, 0},
      {"as the last reference goes", Teardown::AsTheLastReferenceGoes, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = {};
    kelvra::ChunkStore store{64};
    auto sink = kelvra_node::create_capture_callback(env(), as_value(callback_cell));
    ASSERT_TRUE(sink);
    ASSERT_EQ(host.functions.size(), 1u);
    FakeFunction& function = host.functions.front();
    (*sink)->post(store.take());
    if (c.teardown == Teardown::WhileTheSinkIsHeld) destroy(function);
    (*sink)->post(store.take());
    if (c.teardown == Teardown::AsTheLastReferenceGoes) {
      kelvra_node::capture_sink_ending_hook = [] { destroy(host.functions.front()); };
    }
    sink->reset();
    kelvra_node::capture_sink_ending_hook = nullptr;
    // After a release the host destroys the function in its own time.
    if (!function.destroyed) destroy(function);
    EXPECT_EQ(function.posts, c.posts);
    EXPECT_EQ(function.releases, c.releases);
    EXPECT_EQ(function.after_destruction, 0);
  }
}

// A refused post gives its slot back at once. napi_closing means the host has let go of the
// worker's reference: nothing is posted or released afterwards. Any other refusal loses that chunk
// only; later chunks are posted and the sink still releases the function.
TEST_F(Delivery, ARefusedPostGivesTheSlotBackAndOnlyClosingEndsTheSink) {
  struct Case {
    const char* what;
    napi_status refusal;
    int posts;
    int releases;
  };
  const Case cases[] = {
      {"closing", napi_closing, 1, 0},
      {"queue full", napi_queue_full, 2, 1},
      {"generic failure", napi_generic_failure, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = {};
    FullStore s;
    auto sink = kelvra_node::create_capture_callback(env(), as_value(callback_cell));
    ASSERT_TRUE(sink);
    FakeFunction& function = host.functions.front();
    host.call_status = c.refusal;
    uint8_t* bytes = s.chunk.data();
    (*sink)->post(std::move(s.chunk));
    EXPECT_EQ(s.store.take().data(), bytes) << "the refused chunk's slot was given back";
    host.call_status = napi_ok;
    (*sink)->post(s.store.take());
    sink->reset();
    if (!function.destroyed) destroy(function);
    EXPECT_EQ(function.posts, c.posts);
    EXPECT_EQ(function.releases, c.releases);
    EXPECT_EQ(function.after_destruction, 0);
  }
}

}  // namespace
