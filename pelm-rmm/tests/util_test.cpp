#include "pelm-rmm/src/util/uid_hash.hpp"

#include <gtest/gtest.h>

namespace {

using pelm_rmm::util::uid_hash;

TEST(UidHash, Sha256InLowerCaseHex) {
  EXPECT_EQ(uid_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(uid_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(uid_hash("Machine"), uid_hash("machine"));
  const std::string long_text(10000, 'q');
  const std::string h = uid_hash(long_text);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_of("ABCDEF"), std::string::npos);
}

}  // namespace
