// References and observation epochs: numbering, reuse, expiry, eviction,
// resolution and handle retention.
#include <gtest/gtest.h>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/tests/support/engine.hpp"

namespace pelm_accessibility::uiql {
namespace {

using namespace std::chrono_literals;
using test_support::at;
using test_support::Engine;
using test_support::error_code;
using test_support::items;
using test_support::result;
using test_support::text;

TEST(References, NumberingReuseAndObservations) {
  Engine e;
  // A refused query moves no counter.
  EXPECT_EQ(error_code(e.answer(R"({"op":"context","ref":"x"})")), "invalid_query");
  auto a = e.answer(R"({"op":"find","scope":{"pid":100},"selector":"button[name='Open']"})");
  EXPECT_EQ(text(at(result(a), "observation")), "ep:o1");
  ASSERT_EQ(items(a).size(), 1u);
  const std::string open = text(at(items(a)[0], "ref"));
  EXPECT_EQ(text(at(result(a), "scope")), "ep:e1");  // the application, the first root

  // The same element through another scope keeps its reference.
  e.advance(30s);
  auto b =
      e.answer(R"({"op":"find","scope":{"active_window":true},"selector":"button[name='Open']"})");
  EXPECT_EQ(text(at(result(b), "observation")), "ep:o2");
  ASSERT_EQ(items(b).size(), 1u);
  EXPECT_EQ(text(at(items(b)[0], "ref")), open);
  // A query that fails after validation still uses an observation.
  EXPECT_EQ(error_code(e.answer(R"({"op":"get","ref":"ep:e999"})")), "stale_ref");
  auto c = e.answer(R"({"op":"get","ref":")" + open + "\"}");
  EXPECT_EQ(text(at(result(c), "observation")), "ep:o4");

  // The second find renewed the reference: alive 59 s after it.
  e.advance(59s);
  EXPECT_EQ(items(e.answer(R"({"op":"get","ref":")" + open + "\"}")).size(), 1u);
}

TEST(References, RecordsWithoutAHandleAreNeverReused) {
  Engine e;
  const auto blank = test_support::element(quarl_core::role::Role::Button, "b");
  ASSERT_EQ(blank.handle, 0u);
  const std::string a = e.session.register_(blank, {}, {});
  const std::string b = e.session.register_(blank, {}, {});
  EXPECT_NE(a, b);
  EXPECT_EQ(e.session.reference_count(), 2u);
}

TEST(References, ExpireSixtySecondsAfterLastUse) {
  Engine e;
  const std::string kept = e.session.register_(e.provider->node(e.desktop.save), {}, {});
  const std::string idle = e.session.register_(e.provider->node(e.desktop.open), {}, {});
  for (int i = 0; i < 3; ++i) {
    e.advance(50s);
    EXPECT_EQ(items(e.answer(R"({"op":"get","ref":")" + kept + "\"}")).size(), 1u);
  }
  const auto stale = e.answer(R"({"op":"get","ref":")" + idle + "\"}");
  EXPECT_EQ(error_code(stale), "stale_ref");
  EXPECT_EQ(text(at(at(stale, "error"), "message")), errors::kStaleRefMessage);
  EXPECT_EQ(e.session.reference(idle), nullptr);
  EXPECT_NE(e.session.reference(kept), nullptr);

  // Exactly 60 s after the last use is too late.
  e.advance(60s);
  EXPECT_EQ(error_code(e.answer(R"({"op":"get","ref":")" + kept + "\"}")), "stale_ref");
}

TEST(References, FullTableEvictsTheEarliestExpiry) {
  Engine e;
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < kMaxReferences; ++i) {
    auto el = test_support::element(quarl_core::role::Role::Button, "b");
    el.handle = 10'000 + i;
    refs.push_back(e.session.register_(el, {}, {}));
    e.advance(1ms);
  }
  // Renew the oldest: the second oldest now expires first.
  auto first = test_support::element(quarl_core::role::Role::Button, "b");
  first.handle = 10'000;
  EXPECT_EQ(e.session.register_(first, {}, {}), refs[0]);
  auto extra = test_support::element(quarl_core::role::Role::Button, "new");
  extra.handle = 99'999;
  const std::string added = e.session.register_(extra, {}, {});
  EXPECT_EQ(added, "ep:e4097");
  EXPECT_EQ(e.session.reference_count(), kMaxReferences);
  EXPECT_NE(e.session.reference(refs[0]), nullptr);
  EXPECT_EQ(e.session.reference(refs[1]), nullptr);
  EXPECT_NE(e.session.reference(refs[2]), nullptr);
}

TEST(References, ResolveDropsSearchLinksAndKeepsShellKind) {
  Engine e;
  auto found =
      e.answer(R"({"op":"find","scope":{"pid":100},"selector":"window button[name='Save']"})");
  ASSERT_EQ(items(found).size(), 1u);
  const auto& save = items(found)[0];
  EXPECT_TRUE(at(save, "parent_ref").is_string());
  EXPECT_TRUE(at(save, "window_ref").is_string());
  const std::string save_ref = text(at(save, "ref"));
  const std::string window_ref = text(at(save, "window_ref"));
  EXPECT_EQ(e.session.reference(window_ref)->element.name, "Main");

  auto got = e.answer(R"({"op":"get","ref":")" + save_ref + "\"}");
  ASSERT_EQ(items(got).size(), 1u);
  EXPECT_TRUE(at(items(got)[0], "parent_ref").is_null());
  EXPECT_TRUE(at(items(got)[0], "window_ref").is_null());

  auto window = e.answer(R"({"op":"get","ref":")" + window_ref + "\"}");
  EXPECT_EQ(text(at(items(window)[0], "window_ref")), window_ref);

  auto context = e.answer(R"({"op":"context"})");
  std::string menu;
  for (const auto& item : items(context)) {
    if (text(at(item, "shell_kind")) == "menu_bar") menu = text(at(item, "ref"));
  }
  ASSERT_FALSE(menu.empty());
  auto menu_again = e.answer(R"({"op":"get","ref":")" + menu + "\"}");
  EXPECT_EQ(text(at(items(menu_again)[0], "shell_kind")), "menu_bar");
  // Items without a shell kind leave the member out.
  EXPECT_EQ(text(at(items(window)[0], "shell_kind")), "<missing>");
}

TEST(References, GoneElementStaysStaleUntilItExpires) {
  Engine e;
  const std::string ref = e.session.register_(e.provider->node(e.desktop.save), {}, {});
  e.provider->remove(e.desktop.save);
  for (int i = 0; i < 2; ++i) {
    const auto a = e.answer(R"({"op":"get","ref":")" + ref + "\"}");
    EXPECT_EQ(error_code(a), "stale_ref");
    EXPECT_EQ(text(at(at(a, "error"), "message")), errors::kElementGoneMessage);
  }
  e.provider->fail("refresh", quarl_core::error::Error(quarl_core::error::Platform{-25204, "x"}));
  EXPECT_EQ(error_code(e.answer(R"({"op":"get","ref":")" + ref + "\"}")), "provider_error");
  EXPECT_NE(e.session.reference(ref), nullptr);
}

TEST(References, EveryExecutionRetainsTheTableHandles) {
  Engine e;
  e.answer(R"({"op":"context","ref":"refused"})");
  ASSERT_EQ(e.provider->retained.size(), 1u);
  EXPECT_TRUE(e.provider->retained.back().empty());
  e.answer(R"({"op":"find","scope":{"pid":200},"selector":"window"})");
  ASSERT_EQ(e.provider->retained.size(), 2u);
  auto handles = e.provider->retained.back();
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<std::uint64_t>{e.desktop.mail, e.desktop.mail_window}));
  e.advance(61s);
  e.answer(R"({"op":"click","ref":"x"})");
  EXPECT_TRUE(e.provider->retained.back().empty());
}

TEST(References, StoredCopiesCarryNoRawAttributesButKeepRedaction) {
  using quarl_core::role::Role;
  struct Case {
    const char* raw_key;
    pelm_base::json::Value raw_value;
    bool redacted;
    std::optional<bool> stored_is_password;
  };
  const Case cases[] = {
      {"ax_role", "AXSecureTextField", true, true},
      {"ax_subrole", "AXSecureTextField", true, true},
      {"is_password", true, true, true},
      {"is_password", false, false, false},
      {"is_password", "yes", false, false},
      {"ax_role", "AXTextField", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto el = test_support::element(Role::TextField, std::string(600, 'n'));
    el.value = "secret";
    el.description = "d";
    el.numeric_value = 3;
    el.min_value = 0;
    el.raw.emplace(c.raw_key, c.raw_value);
    el.raw.emplace("ax_identifier", "id");
    auto [copy, redacted] = sanitize_element(el);
    EXPECT_EQ(redacted, c.redacted) << c.raw_key;
    EXPECT_TRUE(copy.raw.empty());
    EXPECT_EQ(copy.name->size(), 512u);
    EXPECT_EQ(copy.value.has_value(), !c.redacted);
    EXPECT_EQ(copy.numeric_value.has_value(), !c.redacted);
    const ElementData stored = stored_element(el);
    auto it = stored.raw.find("is_password");
    ASSERT_EQ(it != stored.raw.end(), c.stored_is_password.has_value()) << c.raw_key;
    if (c.stored_is_password) {
      EXPECT_EQ(*it->second.if_bool(), *c.stored_is_password);
    }
    EXPECT_EQ(stored.raw.size(), c.stored_is_password ? 1u : 0u);
    EXPECT_EQ(sanitize_element(stored).second, c.redacted);
  }
}

}  // namespace
}  // namespace pelm_accessibility::uiql
