// The test program exports no Node-API function, so every slot must fall back to its stand-in.
#include <gtest/gtest.h>

#include "napi_table.hpp"

namespace {

TEST(NapiTable, MissingSymbolsGetStandIns) {
  kelvra_node::load_napi_table();
  const auto& table = kelvra_node::napi();
  ASSERT_NE(table.napi_create_object, nullptr);
  ASSERT_NE(table.napi_throw, nullptr);

  testing::internal::CaptureStderr();
  napi_value out = nullptr;
  napi_status first = table.napi_create_object(nullptr, &out);
  napi_status second = table.napi_create_object(nullptr, &out);
  napi_status other = table.napi_throw(nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, napi_generic_failure);
  EXPECT_EQ(second, napi_generic_failure);
  EXPECT_EQ(other, napi_generic_failure);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err,
            "Node-API symbol napi_create_object has not been loaded\n"
            "Node-API symbol napi_create_object has not been loaded\n"
            "Node-API symbol napi_throw has not been loaded\n");
}

}  // namespace
