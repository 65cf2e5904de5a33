/*
 * Builds the plain object that the shared version call returns, with properties `kelvra` (the
 * library's version text) and `audioBackend` (the stream layer's name and version); any failure to
 * create a value is thrown to JavaScript.
 */
#include <array>
#include <string>

#include "bridges.hpp"
#include "js_errors.hpp"
#include "js_values.hpp"
#include "version.hpp"

namespace kelvra_node {

namespace {

std::string audio_backend_text() {
  // The stream layer's name, a space and "major.minor"; major 2 and minor 1 give "NAME 2.1".
  return std::string(kelvra::kStreamLayerName) + " " + std::to_string(kelvra::kStreamLayerMajor) + "." +
         std::to_string(kelvra::kStreamLayerMinor);
}

std::expected<napi_value, NapiError> version_info_to_js(napi_env env) {
  auto kelvra_text = js_string(env, kelvra::kKelvraVersion);
  // The first failed conversion ends the build, and its error reaches value_or_throw unchanged.
  if (!kelvra_text) return std::unexpected(kelvra_text.error());
  auto backend_text = js_string(env, audio_backend_text());
  if (!backend_text) return std::unexpected(backend_text.error());
  const std::array<DataProperty, 2> properties{{{"kelvra", *kelvra_text}, {"audioBackend", *backend_text}}};
  return js_plain_object(env, properties);
}

}  // namespace

// Shared by both classes; reads neither its arguments nor `this`.
napi_value bridge_version(napi_env env, napi_callback_info /*info*/) {
  return value_or_throw(env, version_info_to_js(env));
}

}  // namespace kelvra_node
