// The std::expected stand-in, tested directly: under g++ the build uses the
// standard one, so only these tests (and the clang fuzz build) run it.
#include "pelm-base/src/expected_compat.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace c = pelm_base::compat;

c::expected<int, std::string> half(int x) {
  if (x % 2 != 0) return c::unexpected(std::string("odd"));
  return x / 2;
}

c::expected<void, std::string> check(bool ok) {
  if (!ok) return c::unexpected(std::string("bad"));
  return {};
}

TEST(ExpectedCompat, ValueErrorAndAccess) {
  auto a = half(8);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_EQ(*a, 4);
  EXPECT_EQ(a.value(), 4);
  EXPECT_EQ(a.value_or(9), 4);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(9), 9);
  EXPECT_EQ(b.error_or("none"), "odd");
  EXPECT_EQ(a.error_or("none"), "none");
  try {
    (void)b.value();
    FAIL() << "value() of an error must throw";
  } catch (const c::bad_expected_access<std::string>& e) {
    EXPECT_EQ(e.error(), "odd");
  }
  c::expected<std::string, int> s = "text";
  EXPECT_EQ(s->size(), 4u);
  c::expected<int, int> in_place{std::in_place, 5};
  c::expected<int, int> err{c::unexpect, 6};
  EXPECT_EQ(in_place, 5);
  EXPECT_EQ(err, c::unexpected(6));
  EXPECT_FALSE(err == 6);
}

TEST(ExpectedCompat, AssignmentSwitchesBetweenValueAndError) {
  c::expected<std::string, int> x = "a";
  x = c::unexpected(2);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), 2);
  x = "b";
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, "b");
  c::expected<std::string, int> y = c::unexpected(3);
  x = y;
  EXPECT_EQ(x, c::unexpected(3));
  x = std::move(y);
  EXPECT_EQ(x.error(), 3);
  EXPECT_EQ(x.emplace("c"), "c");
  c::expected<std::string, int> z = c::unexpected(4);
  swap(x, z);
  EXPECT_EQ(x.error(), 4);
  EXPECT_EQ(*z, "c");
  // Move-only values.
  c::expected<std::unique_ptr<int>, int> p = std::make_unique<int>(7);
  c::expected<std::unique_ptr<int>, int> q = std::move(p);
  EXPECT_EQ(**q, 7);
}

TEST(ExpectedCompat, MonadicOperations) {
  auto chained = half(8).and_then(half).and_then(half);
  EXPECT_EQ(chained, 1);
  EXPECT_EQ(half(8).and_then(half).and_then(half).and_then(half),
            c::unexpected(std::string("odd")));
  auto text = half(4).transform([](int v) { return std::to_string(v); });
  EXPECT_EQ(*text, "2");
  auto len = half(5).transform_error([](const std::string& e) { return e.size(); });
  EXPECT_EQ(len.error(), 3u);
  auto recovered =
      half(5).or_else([](const std::string&) -> c::expected<int, std::string> { return 0; });
  EXPECT_EQ(recovered, 0);
  int seen = 0;
  auto to_void = half(4).transform([&](int v) { seen = v; });
  static_assert(std::is_same_v<decltype(to_void), c::expected<void, std::string>>);
  EXPECT_TRUE(to_void);
  EXPECT_EQ(seen, 2);
}

TEST(ExpectedCompat, VoidValue) {
  EXPECT_TRUE(check(true));
  auto bad = check(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad");
  EXPECT_THROW(bad.value(), c::bad_expected_access<std::string>);
  EXPECT_EQ(check(true).and_then([] { return half(6); }), 3);
  EXPECT_EQ(check(false).and_then([] { return half(6); }).error(), "bad");
  EXPECT_EQ(check(true).transform([] { return 1; }), 1);
  EXPECT_EQ(check(false).transform_error([](const std::string& e) { return e + "!"; }).error(),
            "bad!");
  EXPECT_TRUE(check(false).or_else([](const std::string&) { return check(true); }));
  c::expected<void, std::string> v = bad;
  EXPECT_EQ(v, bad);
  v.emplace();
  EXPECT_TRUE(v);
  EXPECT_TRUE(v == check(true));
}

}  // namespace
