/*
 * Fills the process-wide Node-API function table by looking up each symbol once in the host
 * program. A symbol that is missing gets a stub instead. The stub reports the name on stderr and
 * returns a failure status or an empty result, so callers see an ordinary failure rather than
 * calling through a null pointer. napi() reads the table without locking, so load_napi_table must
 * have finished before any entry is used.
 */
#include "napi_table.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

namespace kelvra_node {

namespace {

NapiTable g_table;
std::once_flag g_loaded;

template <typename Fn>
struct StubResult;
template <typename R, typename... A>
struct StubResult<R (*)(A...)> {
  // Stubs that return a status give napi_generic_failure, other stubs give a value-initialised R
  // such as nullptr or 0, and void stubs give nothing.
  static R value() {
    if constexpr (std::is_same_v<R, napi_status>) {
      return napi_generic_failure;
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
};

void report_missing(const char* name) {
  std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", name);
}

}  // namespace

const NapiTable& napi() { return g_table; }

void load_napi_table() {
  // Every registration (main thread and workers) passes here; only the first does the lookup, and
  // later ones wait for it, so no thread ever reads a half-filled table.
  std::call_once(g_loaded, [] {
    // With a null path, dlopen returns a handle to the running program and its global symbols. If
    // it fails, every entry becomes a stub.
    void* host = dlopen(nullptr, RTLD_LAZY);
// The captureless generic lambda converts to the entry's function-pointer type, with `auto...`
// deduced from that type's parameters.
#define KELVRA_NAPI_LOOKUP(name)                                                     \
  {                                                                                  \
    void* sym = host ? dlsym(host, #name) : nullptr;                                 \
    if (sym) {                                                                       \
      g_table.name = reinterpret_cast<decltype(g_table.name)>(sym);                  \
    } else {                                                                         \
      g_table.name = [](auto...) {                                                   \
        report_missing(#name);                                                       \
        return StubResult<decltype(g_table.name)>::value();                          \
      };                                                                             \
    }                                                                                \
  }
    KELVRA_NAPI_FUNCTIONS(KELVRA_NAPI_LOOKUP)
#undef KELVRA_NAPI_LOOKUP
    if (host) dlclose(host);
  });
}

}  // namespace kelvra_node
