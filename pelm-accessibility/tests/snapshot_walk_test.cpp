// The breadth-first walk over in-memory trees: each limit, the children
// statuses, the roots and the options reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"
#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"
#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace pelm_accessibility {
namespace {

namespace error = quarl_core::error;
namespace json = pelm_base::json;
using quarl_core::element::ElementData;
using quarl_core::role::Role;
using quarl_core::test_support::MemoryProvider;

ElementData element(Role role, std::string name, std::uint32_t pid = 100) {
  ElementData e;
  e.role = role;
  e.name = std::move(name);
  e.pid = pid;
  e.enabled = true;
  return e;
}

// A node of about 16 KiB of JSON: 32 actions of 128 four-byte characters.
ElementData big_element(std::string name) {
  ElementData e = element(Role::Button, std::move(name));
  std::string action;
  for (int i = 0; i < 128; ++i) action += "\xF0\x9F\x98\x80";
  e.actions.assign(32, action);
  return e;
}

std::shared_ptr<MemoryProvider> fixture() {
  auto p = std::make_shared<MemoryProvider>();
  quarl_core::test_support::build_fixture_tree(*p, 2, 3);
  return p;
}

SnapshotOptions options(std::optional<std::uint64_t> depth, std::optional<std::uint64_t> nodes) {
  SnapshotOptions o;
  o.max_depth = depth;
  o.max_nodes = nodes;
  return o;
}

// Ids are dense, parents come earlier, depths follow the parents and the
// order is breadth first.
void expect_well_formed(const TreeSnapshot& s) {
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    const Node& n = s.nodes[i];
    EXPECT_EQ(n.id, "n" + std::to_string(i));
    if (n.parent_id) {
      const std::size_t parent = std::stoul(n.parent_id->substr(1));
      ASSERT_LT(parent, i);
      EXPECT_EQ(n.depth, s.nodes[parent].depth + 1);
    } else {
      EXPECT_EQ(n.depth, 0u);
    }
    if (i > 0) {
      EXPECT_GE(n.depth, s.nodes[i - 1].depth);
    }
  }
  EXPECT_TRUE(json::parse(s.to_json()).has_value());
}

TEST(SnapshotOptions, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t depth, nodes;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {"{}", true, 6, 1000, std::nullopt},
      {" \n{ } \t", true, 6, 1000, std::nullopt},
      {R"({"pid":null,"max_depth":null,"max_nodes":null})", true, 6, 1000, std::nullopt},
      {R"({"pid":123,"max_depth":3,"max_nodes":10})", true, 3, 10, 123u},
      {R"({"max_nodes":0})", true, 6, 1, std::nullopt},
      {R"({"max_nodes":5000,"max_depth":50})", true, 12, 2000, std::nullopt},
      {R"({"max_depth":18446744073709551615})", true, 12, 1000, std::nullopt},
      {R"({"pid":4294967295})", true, 6, 1000, 4294967295u},
      {"", false, 0, 0, std::nullopt},
      {R"({"pid":123,"extra":1})", false, 0, 0, std::nullopt},
      {R"({"pid":1,"pid":2})", false, 0, 0, std::nullopt},
      {R"({"max_depth":-1})", false, 0, 0, std::nullopt},
      {R"({"max_depth":1.5})", false, 0, 0, std::nullopt},
      {R"({"max_depth":"3"})", false, 0, 0, std::nullopt},
      {R"({"pid":4294967296})", false, 0, 0, std::nullopt},
      {R"([42,2,null])", true, 2, 1000, 42u},
      {R"([null,null,null])", true, 6, 1000, std::nullopt},
      {R"([1,2])", false, 0, 0, std::nullopt},
      {R"([1,2,3,4])", false, 0, 0, std::nullopt},
      {R"([-1,2,3])", false, 0, 0, std::nullopt},
      {"null", false, 0, 0, std::nullopt},
      {"{} {}", false, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = read_snapshot_options(c.text);
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error());
    if (!c.ok) {
      EXPECT_TRUE(o.error().starts_with("invalid snapshot options: ")) << o.error();
      continue;
    }
    EXPECT_EQ(o->depth_limit(), c.depth);
    EXPECT_EQ(o->node_limit(), c.nodes);
    EXPECT_EQ(o->pid, c.pid);
  }
  // The reader's description names the place.
  EXPECT_NE(read_snapshot_options("").error().find("line 1 column"), std::string::npos);
  EXPECT_NE(read_snapshot_options(R"({"pid":123,"extra":1})").error().find("extra"),
            std::string::npos);
}

TEST(SnapshotWalk, WholeFixtureTreeIsLoadedBreadthFirst) {
  const auto provider = fixture();
  auto s = collect(provider, SnapshotOptions{});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->platform, "macos");
  EXPECT_EQ(s->roots, std::vector<std::string>{"n0"});
  EXPECT_EQ(s->nodes.size(), 37u);
  EXPECT_FALSE(s->truncated);
  EXPECT_EQ(s->limit_reason, std::nullopt);
  for (const auto& n : s->nodes) EXPECT_EQ(n.children_status, "loaded") << n.id;
  EXPECT_EQ(s->nodes[0].role, "application");
  EXPECT_EQ(s->nodes[1].name, std::optional<std::string>("Window 1"));
  EXPECT_EQ(s->nodes[2].name, std::optional<std::string>("Window 2"));
  expect_well_formed(*s);
  const std::string text = s->to_json();
  EXPECT_TRUE(text.starts_with(R"({"platform":"macos","roots":["n0"],"nodes":[{"id":"n0",)"));
  EXPECT_TRUE(text.ends_with(",\"truncated\":false,\"limit_reason\":null,\"elapsed_ms\":" +
                             std::to_string(s->elapsed_ms) + "}"));
}

TEST(SnapshotWalk, LimitsTable) {
  struct Case {
    const char* label;
    SnapshotOptions options;
    std::size_t nodes;
    bool truncated;
    std::optional<std::string> reason;
    // children_status of the first node.
    std::string first_status;
  };
  const std::vector<Case> cases = {
      {"max_nodes 0 keeps one node, never expanded", options(std::nullopt, 0), 1, true,
       "node_limit", "not_loaded"},
      {"max_depth 0 keeps the roots", options(0, std::nullopt), 1, true, std::nullopt,
       "depth_limit"},
      {"max_depth 1 keeps the windows", options(1, std::nullopt), 3, true, std::nullopt, "loaded"},
      {"max_nodes 2 stops among the windows", options(std::nullopt, 2), 2, true, "node_limit",
       "partial"},
      {"max_nodes 3 fills the windows exactly", options(std::nullopt, 3), 3, true, "node_limit",
       "loaded"},
      {"max_depth 4 is the tree's own depth", options(4, std::nullopt), 37, true, std::nullopt,
       "loaded"},
      {"max_depth 5 reaches no limit", options(5, std::nullopt), 37, false, std::nullopt, "loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = collect(fixture(), c.options);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->nodes.size(), c.nodes);
    EXPECT_EQ(s->truncated, c.truncated);
    EXPECT_EQ(s->limit_reason, c.reason);
    EXPECT_EQ(s->nodes[0].children_status, c.first_status);
    expect_well_formed(*s);
  }
}

TEST(SnapshotWalk, DepthLimitIsCappedAtTwelve) {
  auto p = std::make_shared<MemoryProvider>();
  std::uint64_t parent = p->add(0, element(Role::Application, "Deep"));
  for (int i = 0; i < 20; ++i) parent = p->add(parent, element(Role::Group, std::to_string(i)));
  auto s = collect(p, options(50, std::nullopt));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->nodes.size(), 13u);
  EXPECT_EQ(s->nodes.back().depth, 12u);
  EXPECT_EQ(s->nodes.back().children_status, "depth_limit");
  EXPECT_EQ(s->nodes[11].children_status, "loaded");
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(s->limit_reason, std::nullopt);
}

TEST(SnapshotWalk, RootsComeFromThePidOrTheApplicationList) {
  auto p = std::make_shared<MemoryProvider>();
  p->add(0, element(Role::Application, "A", 10));
  const auto b = p->add(0, element(Role::Application, "B", 20));
  p->add(b, element(Role::Window, "B1", 20));
  p->add(0, element(Role::Application, "C", 30));

  auto all = collect(p, SnapshotOptions{});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->roots, (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(all->nodes[3].parent_id, std::optional<std::string>("n1"));

  SnapshotOptions only_b;
  only_b.pid = 20;
  auto one = collect(p, only_b);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->roots, std::vector<std::string>{"n0"});
  ASSERT_EQ(one->nodes.size(), 2u);
  EXPECT_EQ(one->nodes[0].name, std::optional<std::string>("B"));

  SnapshotOptions unknown;
  unknown.pid = 99;
  auto missing = collect(p, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), p->app_by_pid(99).error().to_string());

  auto empty = collect(std::make_shared<MemoryProvider>(), SnapshotOptions{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->to_json().starts_with(
      R"({"platform":"macos","roots":[],"nodes":[],"truncated":false,"limit_reason":null,)"));
  EXPECT_EQ(empty->limit_reason, std::nullopt);
}

TEST(SnapshotWalk, PasswordAndFailingChildrenAreMarkedAndTheWalkGoesOn) {
  auto p = std::make_shared<MemoryProvider>();
  const auto app = p->add(0, element(Role::Application, "App"));
  auto secure = element(Role::TextField, "Password");
  secure.value = "hunter2";
  secure.raw.emplace("ax_role", json::Value("AXSecureTextField"));
  const auto pw = p->add(app, secure);
  p->add(pw, element(Role::StaticText, "inside"));
  const auto broken = p->add(app, element(Role::Group, "Broken"));
  p->add(broken, element(Role::Button, "unseen"));
  const std::string long_message(300, 'm');
  p->fail_children(broken, error::Error(error::InvalidConfig{long_message}));
  const auto fine = p->add(app, element(Role::Group, "Fine"));
  p->add(fine, element(Role::Button, "OK"));

  const std::size_t calls_before = p->children_calls();
  auto s = collect(p, SnapshotOptions{});
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->nodes.size(), 5u);
  const Node& pw_node = s->nodes[1];
  EXPECT_TRUE(pw_node.value_redacted);
  EXPECT_EQ(pw_node.value, std::nullopt);
  EXPECT_EQ(pw_node.name, std::optional<std::string>("Password"));
  EXPECT_EQ(pw_node.children_status, "redacted");
  const std::string display = "Invalid configuration: " + long_message;
  EXPECT_EQ(s->nodes[2].children_status, "unavailable: " + display.substr(0, 256));
  EXPECT_EQ(s->nodes[3].children_status, "loaded");
  EXPECT_EQ(s->nodes[4].name, std::optional<std::string>("OK"));
  EXPECT_FALSE(s->truncated);
  // The password element's children were never asked for: app, broken,
  // fine and OK only.
  EXPECT_EQ(p->children_calls() - calls_before, 4u);
  expect_well_formed(*s);
}

TEST(SnapshotWalk, ByteBudgetMarksPartialAndLaterSmallChildrenStillFit) {
  auto p = std::make_shared<MemoryProvider>();
  const auto heavy = p->add(0, element(Role::Application, "Heavy"));
  for (int i = 0; i < 60; ++i) p->add(heavy, big_element("big " + std::to_string(i)));
  const auto light = p->add(0, element(Role::Application, "Light"));
  for (int i = 0; i < 3; ++i) p->add(light, element(Role::Button, "small"));

  auto s = collect(p, SnapshotOptions{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->nodes[0].children_status, "partial");
  EXPECT_EQ(s->nodes[1].children_status, "loaded");
  EXPECT_EQ(s->limit_reason, std::optional<std::string>("byte_limit"));
  EXPECT_TRUE(s->truncated);
  std::size_t big = 0, small = 0;
  for (const auto& n : s->nodes) {
    if (n.parent_id == "n0") ++big;
    if (n.parent_id == "n1") ++small;
  }
  EXPECT_GT(big, 30u);
  EXPECT_LT(big, 60u);
  EXPECT_EQ(small, 3u);
  // The budget keeps the output under the worker's ceiling.
  EXPECT_LE(s->to_json().size(), kWalkByteBudget);
  expect_well_formed(*s);
}

TEST(SnapshotWalk, TimeLimitIsCheckedBeforeEachExpansion) {
  // Every reading of the clock moves it on by two seconds: the first two
  // expansions run (2 s, 4 s), the third finds 6 s.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int readings = 0;
  const WalkClock clock = [&] { return t0 + std::chrono::seconds(2 * readings++); };
  auto s = collect(fixture(), SnapshotOptions{}, clock);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->limit_reason, std::optional<std::string>("time_limit"));
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(s->nodes[0].children_status, "loaded");
  EXPECT_EQ(s->nodes[1].children_status, "loaded");
  EXPECT_EQ(s->nodes[2].children_status, "not_loaded");
  EXPECT_EQ(s->elapsed_ms, 8000u);

  // A clock that goes backwards gives 0 ms and no time limit.
  int back = 0;
  const WalkClock backwards = [&] { return t0 - std::chrono::seconds(back++); };
  auto b = collect(fixture(), SnapshotOptions{}, backwards);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->elapsed_ms, 0u);
  EXPECT_EQ(b->limit_reason, std::nullopt);
}

}  // namespace
}  // namespace pelm_accessibility
