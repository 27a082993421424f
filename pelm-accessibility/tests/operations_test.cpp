// The query operations over the fixture desktop: scopes, selector paths,
// budgets and limit reasons.
#include <gtest/gtest.h>

#include "pelm-accessibility/tests/support/engine.hpp"

namespace pelm_accessibility::uiql {
namespace {

using namespace std::chrono_literals;
using quarl_core::error::Error;
using quarl_core::role::Role;
using test_support::at;
using test_support::Engine;
using test_support::error_code;
using test_support::items;
using test_support::result;
using test_support::text;

std::vector<std::string> names(const pelm_base::json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& item : items(answer)) out.push_back(text(at(item, "name")));
  return out;
}

std::string reason(const pelm_base::json::Value& answer) {
  return text(at(result(answer), "limit_reason"));
}

bool complete(const pelm_base::json::Value& answer) {
  return *at(result(answer), "complete").if_bool();
}

std::uint64_t visited(const pelm_base::json::Value& answer) {
  return *at(result(answer), "visited").if_u64();
}

struct FindCase {
  std::string_view query;
  std::vector<std::string> names;
  std::string_view reason;  // "null" when complete
  std::uint64_t visited;
};

TEST(Find, SelectorsScopesAndBudgets) {
  // Files(app) > [Main > [Tools > [Open, Save], Search, Password > [inner], Remember],
  // Other, Menu]: 10 elements are visited, the one below the password field is not.
  const FindCase cases[] = {
      {R"({"op":"find","scope":{"pid":100},"selector":"button"})", {"Open", "Save"}, "null", 10},
      {R"({"op":"find","scope":{"pid":100},"selector":"window button"})",
       {"Open", "Save"},
       "null",
       10},
      {R"({"op":"find","scope":{"pid":100},"selector":"window > button"})", {}, "null", 10},
      {R"({"op":"find","scope":{"pid":100},"selector":"toolbar > button[name$='ve']"})",
       {"Save"},
       "null",
       10},
      {R"({"op":"find","scope":{"pid":100},"selector":"window > toolbar > button, check_box"})",
       {"Remember", "Open", "Save"},
       "null",
       10},  // breadth first
      // The root itself matches first; the window above the scope root is never seen.
      {R"({"op":"find","scope":{"active_window":true},"selector":"window"})", {"Main"}, "null", 7},
      {R"({"op":"find","scope":{"active_window":true},"selector":"window toolbar"})",
       {"Tools"},
       "null",
       7},
      // The password field is reported but not searched below.
      {R"({"op":"find","scope":{"pid":100},"selector":"text_field"})",
       {"Search", "Password"},
       "null",
       10},
      {R"({"op":"find","scope":{"pid":100},"selector":"static_text"})", {}, "null", 10},
      {R"({"op":"find","scope":{"pid":100},"selector":"application","budget":{"max_depth":0}})",
       {"Files"},
       "depth_limit",
       1},
      {R"({"op":"find","scope":{"pid":100},"selector":"button","limit":1})",
       {"Open"},
       "result_limit",
       9},
      {R"({"op":"find","scope":{"pid":100},"selector":"application","budget":{"max_nodes":1}})",
       {"Files"},
       "node_limit",
       1},
      // Three nodes: the root and two of its three children are queued at once.
      {R"({"op":"find","scope":{"pid":100},"selector":"*","budget":{"max_nodes":3}})",
       {"Files", "Main", "Other"},
       "node_limit",
       3},
      {R"({"op":"find","scope":{"shell":"menu_bar"},"selector":"menu_bar"})", {"Menu"}, "null", 1},
  };
  for (const FindCase& c : cases) {
    Engine e;
    const auto a = e.answer(c.query);
    ASSERT_EQ(error_code(a), "") << c.query << " " << text(a);
    EXPECT_EQ(names(a), c.names) << c.query;
    EXPECT_EQ(reason(a), c.reason) << c.query;
    EXPECT_EQ(complete(a), c.reason == "null") << c.query;
    EXPECT_EQ(visited(a), c.visited) << c.query;
    EXPECT_EQ(text(at(result(a), "scope")), "ep:e1") << c.query;
  }
}

TEST(Find, RootFailuresAndProviderErrors) {
  struct Case {
    std::string_view query;
    std::string_view failing;  // a provider operation made to fail, or ""
    std::string_view code;
  };
  const Case cases[] = {
      {R"({"op":"find","scope":{"shell":"dock"},"selector":"*"})", "", "scope_unavailable"},
      {R"({"op":"find","scope":{"shell":"menu_bar"},"selector":"*"})", "shell", "provider_error"},
      {R"({"op":"find","scope":{"pid":100},"selector":"*"})", "app_by_pid", "provider_error"},
      {R"({"op":"find","scope":{"active_window":true},"selector":"*"})", "focused_app",
       "provider_error"},
      {R"({"op":"find","scope":{"ref":"ep:e77"},"selector":"*"})", "", "stale_ref"},
  };
  for (const Case& c : cases) {
    Engine e;
    if (!c.failing.empty()) {
      e.provider->fail(std::string(c.failing), Error(quarl_core::error::Platform{-1, "x"}));
    }
    EXPECT_EQ(error_code(e.answer(c.query)), c.code) << c.query;
  }

  // No active or focused child: the scope is unavailable.
  Engine none;
  none.provider->node(none.desktop.main).active = false;
  const auto a = none.answer(R"({"op":"find","scope":{"active_window":true},"selector":"*"})");
  EXPECT_EQ(text(at(at(a, "error"), "message")), errors::kNoActiveWindowMessage);

  // A subtree that cannot be listed is skipped and recorded.
  Engine partial;
  partial.provider->fail("get_children", Error(quarl_core::error::Platform{-1, "x"}),
                         partial.desktop.toolbar);
  const auto p = partial.answer(R"({"op":"find","scope":{"pid":100},"selector":"check_box"})");
  EXPECT_EQ(names(p), std::vector<std::string>{"Remember"});
  EXPECT_EQ(reason(p), "provider_error");
}

TEST(Find, TimeBudgetAndTheFirstReasonStays) {
  Engine slow;
  slow.provider->before_call = [&](const std::string&, std::uint64_t) { slow.advance(400ms); };
  const auto a = slow.answer(R"({"op":"find","scope":{"pid":100},"selector":"*"})");
  EXPECT_EQ(reason(a), "time_limit");
  EXPECT_LT(visited(a), 10u);

  // Work that finishes but took longer than the budget is still marked.
  Engine late;
  late.provider->before_call = [&](const std::string& op, std::uint64_t) {
    if (op == "app_by_pid") late.advance(2s);
  };
  const auto b = late.answer(
      R"({"op":"find","scope":{"pid":200},"selector":"*","budget":{"timeout_ms":5000}})");
  EXPECT_EQ(reason(b), "null");
  const auto c = late.answer(R"({"op":"find","scope":{"pid":200},"selector":"*"})");
  EXPECT_EQ(reason(c), "time_limit");
  EXPECT_EQ(visited(c), 0u);

  Engine both;
  both.provider->before_call = [&](const std::string&, std::uint64_t) { both.advance(300ms); };
  const auto d =
      both.answer(R"({"op":"find","scope":{"pid":100},"selector":"*","budget":{"max_nodes":3}})");
  EXPECT_EQ(reason(d), "node_limit");
}

TEST(Context, ActiveWindowShellsAndApplicationWindows) {
  Engine e;
  const auto a = e.answer(R"({"op":"context","fields":["name"]})");
  EXPECT_EQ(names(a), (std::vector<std::string>{"Main", "Menu", "Other", "Menu", "Inbox"}));
  EXPECT_EQ(text(at(result(a), "scope")), text(at(items(a)[0], "ref")));
  // Main, Menu (shell), Files, Other, Menu, Mail, Inbox.
  EXPECT_EQ(visited(a), 7u);
  EXPECT_TRUE(complete(a));

  Engine unfocused;
  unfocused.provider->node(unfocused.desktop.files).focused = false;
  const auto b = unfocused.answer(R"({"op":"context","fields":["name"]})");
  EXPECT_EQ(reason(b), "active_window_unavailable");
  EXPECT_TRUE(at(result(b), "scope").is_null());
  EXPECT_EQ(names(b), (std::vector<std::string>{"Menu", "Main", "Other", "Menu", "Inbox"}));

  Engine failing;
  failing.provider->fail("shell", Error(quarl_core::error::Platform{-1, "x"}));
  failing.provider->fail("get_children", Error(quarl_core::error::Platform{-1, "x"}),
                         failing.desktop.mail);
  const auto c = failing.answer(R"({"op":"context","fields":["name"]})");
  EXPECT_EQ(reason(c), "shell_unavailable");
  EXPECT_EQ(names(c), (std::vector<std::string>{"Main", "Other", "Menu"}));

  Engine no_apps;
  no_apps.provider->fail("list_apps", Error(quarl_core::error::Platform{-1, "x"}));
  EXPECT_EQ(reason(no_apps.answer(R"({"op":"context"})")), "applications_unavailable");

  Engine limited;
  const auto d = limited.answer(R"({"op":"context","limit":2})");
  EXPECT_EQ(items(d).size(), 2u);
  EXPECT_EQ(reason(d), "result_limit");
}

TEST(Walks, GetChildrenAndAncestors) {
  Engine e;
  const std::string save = e.session.register_(e.provider->node(e.desktop.save), {}, {});
  const std::string toolbar = e.session.register_(e.provider->node(e.desktop.toolbar), {}, {});
  const std::string password = e.session.register_(e.provider->node(e.desktop.password), {}, {});

  const auto get = e.answer(R"({"op":"get","ref":")" + save + "\"}");
  EXPECT_EQ(names(get), std::vector<std::string>{"Save"});
  EXPECT_EQ(visited(get), 1u);
  EXPECT_TRUE(complete(get));
  EXPECT_EQ(text(at(result(get), "scope")), save);

  const auto kids = e.answer(R"({"op":"children","ref":")" + toolbar + "\"}");
  EXPECT_EQ(names(kids), (std::vector<std::string>{"Open", "Save"}));
  EXPECT_EQ(text(at(items(kids)[0], "parent_ref")), toolbar);
  EXPECT_EQ(text(at(items(kids)[1], "ref")), save);  // reused

  const auto secret = e.answer(R"({"op":"children","ref":")" + password + "\"}");
  EXPECT_TRUE(items(secret).empty());
  EXPECT_TRUE(complete(secret));

  const auto up = e.answer(R"({"op":"ancestors","ref":")" + save + "\"}");
  EXPECT_EQ(names(up), (std::vector<std::string>{"Tools", "Main", "Files"}));
  EXPECT_TRUE(complete(up));
  const auto up3 =
      e.answer(R"({"op":"ancestors","ref":")" + save + R"(","budget":{"max_depth":3}})");
  EXPECT_EQ(items(up3).size(), 3u);
  EXPECT_EQ(reason(up3), "depth_limit");
  const auto up0 =
      e.answer(R"({"op":"ancestors","ref":")" + save + R"(","budget":{"max_depth":0}})");
  EXPECT_TRUE(items(up0).empty());
  EXPECT_EQ(reason(up0), "depth_limit");

  e.provider->fail("get_children", Error(quarl_core::error::Platform{-1, "x"}));
  EXPECT_EQ(error_code(e.answer(R"({"op":"children","ref":")" + toolbar + "\"}")),
            "provider_error");
  e.provider->fail("get_parent", Error(quarl_core::error::ElementStale{"x"}));
  EXPECT_EQ(error_code(e.answer(R"({"op":"ancestors","ref":")" + save + "\"}")), "stale_ref");
}

TEST(Walks, ManyChildrenStayWithinTheByteBudget) {
  Engine e;
  const std::uint64_t list =
      e.provider->add(e.desktop.main, test_support::element(Role::List, "L"));
  for (int i = 0; i < 200; ++i) {
    e.provider->add(list, test_support::element(Role::ListItem, std::string(500, 'a' + i % 26)));
  }
  const std::string ref = e.session.register_(e.provider->node(list), {}, {});
  const auto a = e.answer(R"({"op":"children","ref":")" + ref + R"(","limit":100})");
  EXPECT_EQ(reason(a), "byte_limit");
  EXPECT_GT(items(a).size(), 50u);
  EXPECT_LT(items(a).size(), 100u);
  EXPECT_LE(pelm_base::json::write(a)->size(), 65536u);
}

}  // namespace
}  // namespace pelm_accessibility::uiql
