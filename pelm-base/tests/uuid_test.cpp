#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pelm-base/src/uuid/uuid.hpp"

namespace uuid = pelm_base::uuid;

namespace {

TEST(Uuid, RandomV4Layout) {
  std::set<std::string> seen;
  // Which values each hex position took, to see that the random positions
  // vary and the fixed ones do not.
  std::set<char> at[36];
  for (int i = 0; i < 2000; ++i) {
    const std::string u = uuid::random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(u[j], '-') << u;
      } else {
        ASSERT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
      }
      at[j].insert(u[j]);
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(uuid::is_uuid_v4(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  for (std::size_t j = 0; j < 36; ++j) {
    if (j == 8 || j == 13 || j == 18 || j == 23 || j == 14) {
      EXPECT_EQ(at[j].size(), 1u) << j;
    } else if (j == 19) {
      EXPECT_EQ(at[j].size(), 4u);
    } else {
      EXPECT_EQ(at[j].size(), 16u) << j;
    }
  }
}

TEST(Uuid, TextFormAndParser) {
  const uuid::Bytes b = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(uuid::to_text(b), "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_EQ(uuid::parse("00112233-4455-4677-8899-aabbccddeeff"), b);
  EXPECT_TRUE(uuid::is_uuid_v4("00112233-4455-4677-8899-aabbccddeeff"));

  const char* refused[] = {
      "00112233-4455-4677-8899-AABBCCDDEEFF",  // upper case
      "00112233-4455-4677-8899-aabbccddeef",   // short
      "00112233-4455-4677-8899-aabbccddeeff0", "001122334-455-4677-8899-aabbccddeeff",
      "00112233-4455-4677-8899_aabbccddeeff",  "0011223g-4455-4677-8899-aabbccddeeff",
      "{00112233-4455-4677-8899-aabbccddeef}", ""};
  for (const char* t : refused) EXPECT_FALSE(uuid::parse(t)) << t;
  // Well formed but not version 4 of the variant 10.
  EXPECT_FALSE(uuid::is_uuid_v4("00112233-4455-1677-8899-aabbccddeeff"));
  EXPECT_FALSE(uuid::is_uuid_v4("00112233-4455-4677-c899-aabbccddeeff"));
}

}  // namespace
