// Reading, writing and validating UIQL queries.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pelm-accessibility/src/uiql/validate.hpp"
#include "pelm-accessibility/src/uiql_action/validate.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"

namespace pelm_accessibility::uiql {
namespace {

using quarl_core::input::Key;
using quarl_core::input::KeyKind;

struct ReadCase {
  std::string_view text;
  bool reads;
};

TEST(QueryRead, AcceptsAndRefusesByTheReadingRules) {
  const ReadCase cases[] = {
      {R"({"op":"context"})", true},
      {R"(["context"])", true},
      {R"({"op":{"find":null},"scope":{"pid":1},"selector":"button"})", true},
      {R"({"op":{"find":1}})", false},
      {R"({"op":{"find":null,"get":null}})", false},
      {R"({"op":"Context"})", false},
      {R"({"op":null})", false},
      {R"({})", false},
      {R"([])", false},
      {R"({"op":"context","extra":1})", false},
      {R"({"op":"context","op":"find"})", false},
      {R"({"op":"context","limit":1.5})", false},
      {R"({"op":"context","limit":1.0})", false},
      {R"({"op":"context","limit":1e2})", false},
      {R"({"op":"context","limit":-1})", false},
      {R"({"op":"context","limit":0})", true},
      {R"({"op":"context","limit":1000})", true},
      {R"({"op":"context","limit":18446744073709551615})", true},
      {R"({"op":"context","limit":18446744073709551616})", false},
      {R"({"op":"context","budget":null})", true},
      {R"({"op":"context","budget":{}})", true},
      {R"({"op":"context","budget":[1,2,3]})", true},
      {R"({"op":"context","budget":[1,2]})", false},
      {R"({"op":"context","budget":{"max_nodes":1,"nodes":2}})", false},
      {R"({"op":"find","scope":{"pid":4294967295}})", true},
      {R"({"op":"find","scope":{"pid":4294967296}})", false},
      {R"({"op":"find","scope":{"pid":-5}})", false},
      {R"({"op":"find","scope":[null,7,null,null]})", true},
      {R"({"op":"find","scope":[null,7]})", false},
      {R"({"op":"find","scope":{"pid":1,"pid":2}})", false},
      {R"({"op":"screenshot","image":{"quality":255}})", true},
      {R"({"op":"screenshot","image":{"quality":256}})", false},
      {R"({"op":"screenshot","image":{"format":"jpeg"}})", true},
      {R"({"op":"screenshot","image":{"format":"JPG"}})", false},
      {R"({"op":"screenshot","image":{"format":null}})", false},
      {R"({"op":"screenshot","image":["png",null,null,null]})", true},
      {R"({"op":"screenshot","image":["png",null,null]})", false},
      {R"({"op":"screenshot","source":null})", true},
      {R"({"op":"screenshot","source":{"desktop_crop":null}})", true},
      {R"({"op":"screenshot","source":"screen"})", false},
      {R"({"op":"screenshot","crop":{"x":0,"y":0,"width":1}})", false},
      {R"({"op":"screenshot","crop":[0,0,1,1]})", true},
      {R"({"op":"screenshot","crop":[0,0,1,1,1]})", false},
      {R"({"op":"screenshot","crop":null})", true},
      {R"({"op":"key","modifiers":["ctrl",{"shift":null}]})", true},
      {R"({"op":"key","modifiers":["control"]})", false},
      {R"({"op":"key","modifiers":null})", true},
      {R"({"op":"context","fields":"name"})", false},
      {R"({"op":"context","fields":[1]})", false},
      {R"({"op":"context","selector":5})", false},
      {R"(["find",null,null,null,null,null,null,null,null,null,null,null,null,null])", true},
      {R"(["find",null,null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
      {R"({"op":"context"} x)", false},
      {R"({"op":"context"} )", true},
      {R"("context")", false},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_query(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(QueryRead, FillsTheRecordFromBothForms) {
  auto q = read_query(R"(["find",{"shell":"menu_bar"},"menu_item"])");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->op, Op::Find);
  ASSERT_TRUE(q->scope.has_value());
  EXPECT_EQ(q->scope->shell, "menu_bar");
  EXPECT_EQ(q->selector, "menu_item");
  EXPECT_FALSE(q->ref.has_value());
  EXPECT_TRUE(q->budget.empty());

  auto full = read_query(
      R"({"modifiers":["meta"],"key":"a","value":"v","text":"t","crop":{"height":4,"width":3,"y":2,"x":1},)"
      R"("image":{"max_height":9,"max_width":8,"quality":7,"format":"jpeg"},"source":"desktop_crop",)"
      R"("budget":{"timeout_ms":3,"max_depth":2,"max_nodes":1},"limit":5,"fields":["name"],)"
      R"("ref":"r","selector":"s","scope":{"active_window":true},"op":"type"})");
  ASSERT_TRUE(full.has_value());
  Query want;
  want.op = Op::Type;
  want.scope = Scope{.active_window = true};
  want.selector = "s";
  want.ref = "r";
  want.fields = std::vector<std::string>{"name"};
  want.limit = 5;
  want.budget = Budget{1, 2, 3};
  want.source = Source::DesktopCrop;
  want.image = ImageOptions{ImageFormat::Jpg, 7, 8, 9};
  want.crop = Crop{1, 2, 3, 4};
  want.text = "t";
  want.value = "v";
  want.key = "a";
  want.modifiers = std::vector<Modifier>{Modifier::Meta};
  EXPECT_EQ(*full, want);

  // The writer's form reads back to the same record.
  auto text = write_query(want);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"op":"type","scope":{"active_window":true},"selector":"s","ref":"r",)"
            R"("fields":["name"],"limit":5,"budget":{"max_nodes":1,"max_depth":2,"timeout_ms":3},)"
            R"("source":"desktop_crop","image":{"format":"jpg","quality":7,"max_width":8,)"
            R"("max_height":9},"crop":{"x":1,"y":2,"width":3,"height":4},"text":"t",)"
            R"("value":"v","key":"a","modifiers":["meta"]})");
  auto back = read_query(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);
}

TEST(QueryWrite, MinimalQueryCarriesOpAndEmptyBudget) {
  Query q;
  q.op = Op::Context;
  q.scope = Scope{};
  auto text = write_query(q);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"op":"context","scope":{},"budget":{"max_nodes":null,"max_depth":null,)"
                   R"("timeout_ms":null}})");
  auto back = read_query(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, q);
}

// The expected answer of validation: "" for valid, else the error.
struct ValidateCase {
  std::string_view text;
  std::string_view code;
  std::string_view message;
};

constexpr std::string_view kOk = "";
constexpr std::string_view kQ = errors::kInvalidQuery;

std::string ref_of(std::size_t n) { return std::string(n, 'r'); }

TEST(QueryValidate, TableOfOperationsAndMembers) {
  const std::string ref160 = ref_of(160), ref161 = ref_of(161);
  const std::string sel2049 = "button" + std::string(2043, ' ');
  const std::string text4096(4096, 'x'), text4097(4097, 'x');
  const std::string get160 = R"({"op":"get","ref":")" + ref160 + "\"}";
  const std::string get161 = R"({"op":"get","ref":")" + ref161 + "\"}";
  const std::string find2049 = R"({"op":"find","scope":{"pid":3},"selector":")" + sel2049 + "\"}";
  const std::string type4096 = R"({"op":"type","ref":"e","text":")" + text4096 + "\"}";
  const std::string type4097 = R"({"op":"type","ref":"e","text":")" + text4097 + "\"}";
  const std::string click160 = R"({"op":"click","ref":")" + ref160 + "\"}";
  const std::string click161 = R"({"op":"click","ref":")" + ref161 + "\"}";
  const std::string_view U = errors::kUsageMessage;
  const std::string_view I = errors::kImageBoundsMessage;
  const std::string_view A = errors::kActionMessage;
  const std::string_view S1 = errors::kSelectorSyntaxMessage;
  const std::string_view S2 = errors::kSelectorLimitsMessage;
  const std::string_view F = errors::kInvalidFieldsMessage;
  const std::string_view K = errors::kInvalidKeyMessage;
  const std::string_view sel = errors::kInvalidSelector;
  const std::string_view fld = errors::kInvalidFields;
  const std::string_view key = errors::kInvalidKey;

  const ValidateCase cases[] = {
      // context
      {R"({"op":"context"})", kOk, {}},
      {R"({"op":"context","limit":0,"budget":{"max_nodes":0}})", kOk, {}},
      {R"({"op":"context","ref":"x"})", kQ, U},
      {R"({"op":"context","scope":{"pid":1}})", kQ, U},
      {R"({"op":"context","text":"t"})", kQ, U},
      {R"({"op":"context","modifiers":[]})", kQ, U},
      {R"({"op":"context","crop":[0,0,1,1]})", kQ, U},
      // find scopes
      {R"({"op":"find","scope":{"active_window":true},"selector":"button"})", kOk, {}},
      {R"({"op":"find","scope":{"active_window":false},"selector":"button"})", kQ, U},
      {R"({"op":"find","selector":"button"})", kQ, U},
      {R"({"op":"find","scope":{},"selector":"button"})", kQ, U},
      {R"({"op":"find","scope":{"pid":3,"shell":"dock"},"selector":"button"})", kQ, U},
      {R"({"op":"find","scope":{"pid":0},"selector":"button"})", kQ, U},
      {R"({"op":"find","scope":{"pid":3}})", kQ, U},
      {R"({"op":"find","scope":{"pid":3},"ref":"e","selector":"button"})", kQ, U},
      {R"({"op":"find","scope":{"shell":"no_such_kind"},"selector":"button"})", kOk, {}},
      {R"({"op":"find","scope":{"ref":""},"selector":"button"})", kOk, {}},
      // selectors
      {R"({"op":"find","scope":{"pid":3},"selector":"button,link,menu,list"})", kOk, {}},
      {R"({"op":"find","scope":{"pid":3},"selector":"button,link,menu,list,window"})", sel, S2},
      {R"({"op":"find","scope":{"pid":3},"selector":"group group group group group group group group"})",
       kOk,
       {}},
      {R"({"op":"find","scope":{"pid":3},"selector":"group group group group group group group group button"})",
       sel, S2},
      {R"x({"op":"find","scope":{"pid":3},"selector":"button:nth(2)"})x", sel, S2},
      {R"({"op":"find","scope":{"pid":3},"selector":"AXButton"})", sel, S2},
      {R"({"op":"find","scope":{"pid":3},"selector":"[ax_role='AXButton']"})", sel, S2},
      {R"({"op":"find","scope":{"pid":3},"selector":"*[fullscreen='true'] > button[name^='O']"})",
       kOk,
       {}},
      {R"({"op":"find","scope":{"pid":3},"selector":"button[name="})", sel, S1},
      {R"({"op":"find","scope":{"pid":3},"selector":""})", sel, S1},
      {find2049, kQ, U},
      // fields
      {R"({"op":"context","fields":["pid","role","name","value","bounds","states","actions","min_value","max_value","description","platform_id","numeric_value"]})",
       kOk,
       {}},
      {R"({"op":"context","fields":["pid","role","name","value","bounds","states","actions","min_value","max_value","description","platform_id","numeric_value","name"]})",
       fld, F},
      {R"({"op":"find","scope":{"pid":3},"selector":"button","fields":["ax_role"]})", fld, F},
      {R"({"op":"context","fields":["Name"]})", fld, F},
      {R"({"op":"context","fields":["name","name"]})", kOk, {}},
      {R"({"op":"context","fields":[]})", kOk, {}},
      // get / children / ancestors
      {get160, kOk, {}},
      {get161, kQ, U},
      {R"({"op":"children","ref":""})", kQ, U},
      {R"({"op":"ancestors"})", kQ, U},
      {R"({"op":"get","ref":"e","selector":"button"})", kQ, U},
      {R"({"op":"get","ref":"e","fields":["ax_role"]})", fld, F},
      // screenshot
      {R"({"op":"screenshot","ref":"w"})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","image":{"format":"png","quality":80}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","image":{"max_width":0}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","image":{"max_height":4097}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","image":{"max_width":4096,"max_height":1}})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","image":{"format":"jpg","quality":0}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","image":{"format":"jpg","quality":101}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","image":{"format":"jpeg","quality":100}})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","crop":{"x":0,"y":0,"width":0,"height":5}})", kQ, I},
      {R"({"op":"screenshot","ref":"w","crop":{"x":9,"y":9,"width":1,"height":1}})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","source":"desktop_crop"})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","limit":1})", kQ, U},
      {R"({"op":"screenshot","ref":"w","budget":{"max_nodes":5}})", kQ, U},
      {R"({"op":"screenshot","ref":"w","budget":{}})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","budget":null})", kOk, {}},
      {R"({"op":"screenshot","ref":"w","fields":["name"]})", kQ, U},
      {R"({"op":"screenshot"})", kQ, U},
      {R"({"op":"screenshot","ref":"w","key":"a"})", kQ, U},
      // actions
      {R"({"op":"click","ref":"e"})", kOk, {}},
      {R"({"op":"invoke","ref":"e","budget":{}})", kOk, {}},
      {R"({"op":"focus","ref":"e","scope":{"pid":1}})", kQ, A},
      {R"({"op":"click","ref":"e","fields":["name"]})", kQ, A},
      {R"({"op":"click","ref":"e","text":"t"})", kQ, A},
      {R"({"op":"click","ref":"e","budget":{"timeout_ms":1}})", kQ, A},
      {R"({"op":"click","ref":"e","source":"window"})", kQ, A},
      {R"({"op":"click"})", kQ, A},
      {click160, kOk, {}},
      {click161, kQ, A},
      {R"({"op":"type","ref":"e","text":""})", kOk, {}},
      {R"({"op":"type","ref":"e"})", kQ, A},
      {type4096, kOk, {}},
      {type4097, kQ, A},
      {R"({"op":"type","ref":"e","text":"a\u0000b"})", kQ, A},
      {R"({"op":"type","ref":"e","text":"t","value":"v"})", kQ, A},
      {R"({"op":"set_value","ref":"e","value":"v"})", kOk, {}},
      {R"({"op":"set_value","ref":"e","value":"\u0000"})", kQ, A},
      {R"({"op":"set_value","ref":"e","text":"v"})", kQ, A},
      {R"({"op":"key","ref":"e","key":"Enter"})", kOk, {}},
      {R"({"op":"key","ref":"e","key":"enter"})", key, K},
      {R"({"op":"key","ref":"e"})", kQ, A},
      {R"({"op":"key","ref":"e","key":"a","modifiers":["ctrl","ctrl"]})", kQ, A},
      {R"({"op":"key","ref":"e","key":"a","modifiers":["ctrl","alt","shift","meta"]})", kOk, {}},
      {R"({"op":"key","ref":"e","key":"a","modifiers":["ctrl","alt","shift","meta","ctrl"]})", kQ,
       A},
      {R"({"op":"key","ref":"e","key":"a","modifiers":[]})", kOk, {}},
      {R"({"op":"key","ref":"e","key":"bad","modifiers":["ctrl","ctrl"]})", key, K},
      {R"({"op":"click","ref":"e","modifiers":[]})", kQ, A},
  };
  for (const ValidateCase& c : cases) {
    auto q = read_query(c.text);
    ASSERT_TRUE(q.has_value()) << c.text << ": " << q.error().to_string();
    auto r = validate_query(*q);
    if (c.code.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), QueryError::create(c.code, c.message)) << c.text;
    }
  }
}

TEST(QueryValidate, FindReturnsTheParsedGroup) {
  auto q = read_query(R"({"op":"find","scope":{"pid":3},"selector":"window > button, link"})");
  ASSERT_TRUE(q.has_value());
  auto r = validate_query(*q);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->selectors.size(), 2u);
  EXPECT_EQ((*r)->selectors[0].segments.size(), 2u);

  auto context = read_query(R"({"op":"context"})");
  ASSERT_TRUE(context.has_value());
  auto none = validate_query(*context);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ActionKeys, KeyTable) {
  struct KeyCase {
    std::string_view text;
    std::optional<Key> key;
  };
  const KeyCase cases[] = {
      {"a", Key::ch(U'a')},
      {"A", Key::ch(U'a')},
      {"Z", Key::ch(U'z')},
      {"0", Key::ch(U'0')},
      {"9", Key::ch(U'9')},
      {"Enter", Key::named(KeyKind::Enter)},
      {"Escape", Key::named(KeyKind::Escape)},
      {"Backspace", Key::named(KeyKind::Backspace)},
      {"Tab", Key::named(KeyKind::Tab)},
      {"Space", Key::named(KeyKind::Space)},
      {"Delete", Key::named(KeyKind::Delete)},
      {"Insert", Key::named(KeyKind::Insert)},
      {"ArrowUp", Key::named(KeyKind::ArrowUp)},
      {"ArrowDown", Key::named(KeyKind::ArrowDown)},
      {"ArrowLeft", Key::named(KeyKind::ArrowLeft)},
      {"ArrowRight", Key::named(KeyKind::ArrowRight)},
      {"Home", Key::named(KeyKind::Home)},
      {"End", Key::named(KeyKind::End)},
      {"PageUp", Key::named(KeyKind::PageUp)},
      {"PageDown", Key::named(KeyKind::PageDown)},
      {"F1", Key::f(1)},
      {"F9", Key::f(9)},
      {"F10", Key::f(10)},
      {"F12", Key::f(12)},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"F01", std::nullopt},
      {"F+1", std::nullopt},
      {"F1a", std::nullopt},
      {"F", Key::ch(U'f')},
      {"f1", std::nullopt},
      {"enter", std::nullopt},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"!", std::nullopt},
      {" a", std::nullopt},
      {"é", std::nullopt},
  };
  for (const KeyCase& c : cases) {
    auto k = uiql_action::parse_key(c.text);
    if (c.key) {
      ASSERT_TRUE(k.has_value()) << c.text;
      EXPECT_EQ(*k, *c.key) << c.text;
    } else {
      ASSERT_FALSE(k.has_value()) << c.text;
      EXPECT_EQ(k.error(), errors::invalid_key()) << c.text;
    }
  }
}

}  // namespace
}  // namespace pelm_accessibility::uiql
