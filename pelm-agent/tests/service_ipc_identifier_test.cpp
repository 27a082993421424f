#include <gtest/gtest.h>

#include <string>

#include "pelm-agent/src/service_ipc/protocol/identifier.hpp"

namespace {

using pelm_agent::service_ipc::protocol::identifier_valid;

TEST(IdentifierValid, AcceptsTheLinkAlphabetUpTo128Bytes) {
  EXPECT_TRUE(identifier_valid("a"));
  EXPECT_TRUE(identifier_valid("Attempt-01.x_Y"));
  EXPECT_TRUE(identifier_valid(std::string(128, 'z')));
}

TEST(IdentifierValid, RefusesEmptyLongSpacesAndNonAscii) {
  EXPECT_FALSE(identifier_valid(""));
  EXPECT_FALSE(identifier_valid(std::string(129, 'z')));
  EXPECT_FALSE(identifier_valid("a b"));
  EXPECT_FALSE(identifier_valid("caf\xc3\xa9"));
  EXPECT_FALSE(identifier_valid("a/b"));
  EXPECT_FALSE(identifier_valid(std::string("a\0b", 3)));
}

}  // namespace
