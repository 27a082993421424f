#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/random.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace secret = pelm_base::secret;
namespace json = pelm_base::json;

namespace {

// Watches every block that a ZeroingAllocator gives back.
std::atomic<std::size_t> g_released_bytes{0};
std::atomic<std::size_t> g_largest_block{0};
std::atomic<std::size_t> g_dirty_blocks{0};

void observe(const unsigned char* data, std::size_t size) {
  g_released_bytes += size;
  std::size_t prev = g_largest_block.load();
  while (size > prev && !g_largest_block.compare_exchange_weak(prev, size)) {
  }
  if (std::any_of(data, data + size, [](unsigned char c) { return c != 0; })) ++g_dirty_blocks;
}

class ReleasedBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released_bytes = 0;
    g_largest_block = 0;
    g_dirty_blocks = 0;
    secret::test::set_release_observer(&observe);
  }
  void TearDown() override { secret::test::set_release_observer(nullptr); }
};

bool all_zero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(Secret, SecureZero) {
  char buf[32];
  std::fill(std::begin(buf), std::end(buf), 'x');
  secret::secure_zero(buf, sizeof buf);
  EXPECT_TRUE(all_zero(buf, sizeof buf));
  secret::secure_zero(nullptr, 0);
}

TEST_F(ReleasedBlocks, HeapBuffersAreWipedWhenReleased) {
  {
    secret::SecretString s(std::string(100, 'p'));
    s.assign(std::string(1000, 'q'));  // the first buffer goes back wiped
    secret::SecretString copy = s;
    secret::SecretBytes b(std::size_t{300});
    std::fill(b.expose_mut().begin(), b.expose_mut().end(), 0xAB);
    b.resize(10);
    b.append(std::vector<std::uint8_t>(5000, 0xCD));  // grows: the old buffer is wiped
  }
  EXPECT_EQ(g_dirty_blocks.load(), 0u);
  EXPECT_GE(g_largest_block.load(), 5000u);
  EXPECT_GE(g_released_bytes.load(), 100u + 1000u + 1000u + 300u + 5000u);
}

TEST_F(ReleasedBlocks, ParsedDocumentsAreWipedWhenReleased) {
  const std::string secret_text(4096, 'z');
  {
    auto v = json::parse(R"({"machine_credential":")" + secret_text +
                         R"(","list":["long string that is not short at all",{"k":"v"}]})");
    ASSERT_TRUE(v);
    json::Value copy = *v;
    json::Value moved = std::move(copy);
    EXPECT_EQ(moved.if_object()->find("machine_credential")->as_string(), secret_text);
  }
  EXPECT_EQ(g_dirty_blocks.load(), 0u);
  EXPECT_GE(g_largest_block.load(), secret_text.size());
}

TEST(Secret, ShortSecretsAreWipedInsideTheObject) {
  // A short secret lives in the object's own buffer; moving it away or
  // clearing it wipes that buffer too. The moved-from object stays alive, so
  // its buffer may be inspected.
  secret::SecretString a("hunter2");
  const char* inline_buf = a.expose().data();
  secret::SecretString b(std::move(a));
  EXPECT_EQ(b.expose(), "hunter2");
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(all_zero(inline_buf, 15));

  secret::SecretString c("pin1234");
  const char* c_buf = c.expose().data();
  c.clear();
  EXPECT_TRUE(all_zero(c_buf, 15));

  std::string plain = "password";
  const char* plain_buf = plain.data();
  secret::SecretString taken = secret::SecretString::take(plain);
  EXPECT_EQ(taken.expose(), "password");
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(all_zero(plain_buf, 15));

  secret::WipedString w("abc");
  const char* w_buf = w.data();
  secret::SecretString from_wiped(std::move(w));
  EXPECT_EQ(from_wiped.expose(), "abc");
  EXPECT_TRUE(all_zero(w_buf, 15));
}

template <class T>
concept Streamable = requires(std::ostream& o, const T& t) {
  o << t;
};

TEST(Secret, NoImplicitPrintingOrConversion) {
  static_assert(!std::is_convertible_v<secret::SecretString, std::string_view>);
  static_assert(!std::is_convertible_v<secret::SecretString, std::string>);
  static_assert(!std::is_convertible_v<std::string_view, secret::SecretString>);
  static_assert(!Streamable<secret::SecretString>);
  static_assert(!Streamable<secret::SecretBytes>);
  secret::SecretString s("abc");
  EXPECT_TRUE(s.equals("abc"));
  EXPECT_FALSE(s.equals("abd"));
  EXPECT_FALSE(s.equals("ab"));
}

TEST(Secret, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::byte b[16];
    secret::fill_random(b);
    seen.insert(std::string(reinterpret_cast<const char*>(b), sizeof b));
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
