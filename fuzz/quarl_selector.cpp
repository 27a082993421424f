// The selector parser and matcher of the accessibility library over
// arbitrary operator text: parsing never crashes, a parsed group has the
// shape the grammar promises, every refusal is an invalid-selector error
// with one of the parser's messages, and matching never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "libraries/quarl/quarl-core/src/text/bidi.hpp"
#include "pelm-base/src/text/lowercase.hpp"

namespace {

using namespace quarl_core;

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool known_message(std::string_view m) {
  static constexpr std::string_view kFixed[] = {
      "empty selector",
      "empty clause in selector group",
      "empty simple selector",
      "expected combinator (space or '>') between selectors",
      "empty attribute name in filter",
      "expected operator (=, *=, ^=, $=)",
      "expected '\"' or \"'\" to start attribute value",
      "unterminated string in attribute value",
      "expected ']' to close attribute filter",
      ":nth() is 1-based, got 0",
      "expected ')' after :nth number",
  };
  for (const auto f : kFixed) {
    if (m == f) return true;
  }
  if (m.starts_with("invalid number in :nth(") && m.ends_with(")")) return true;
  return m.starts_with("unknown pseudo-class ':") && m.ends_with("'");
}

element::ElementData record_from(std::string_view text) {
  element::ElementData r;
  r.role = role::Role::Button;
  r.name = std::string(text);
  r.value = pelm_base::text::to_lowercase(text);
  r.bounds = element::Rect{-5, 7, 10, 20};
  r.numeric_value = static_cast<double>(text.size()) / 3.0;
  r.checked = element::CheckState::Mixed;
  r.raw.emplace("ax_role", pelm_base::json::Value("AXButton"));
  r.raw.emplace("raw_text", pelm_base::json::Value(std::string(text)));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Clauses: one more than the commas outside quotes.
  const auto clauses = selector::split_top_level_commas(input);
  std::size_t joined = 0;
  for (const auto& c : clauses) joined += c.size();
  PELM_FUZZ_CHECK(joined + clauses.size() - 1 == input.size());

  auto group = selector::SelectorGroup::parse(input);
  if (!group) {
    const auto* e = group.error().get_if<error::InvalidSelector>();
    PELM_FUZZ_CHECK(e != nullptr);
    PELM_FUZZ_CHECK(known_message(e->message));
    PELM_FUZZ_CHECK(!group.error().to_string().empty());
    return 0;
  }
  PELM_FUZZ_CHECK(!group->selectors.empty());
  const element::ElementData record = record_from(input);
  for (const auto& sel : group->selectors) {
    PELM_FUZZ_CHECK(!sel.segments.empty());
    for (std::size_t i = 0; i < sel.segments.size(); ++i) {
      const auto& seg = sel.segments[i];
      PELM_FUZZ_CHECK((i == 0) == (seg.combinator == selector::Combinator::Start));
      PELM_FUZZ_CHECK(!seg.simple.nth || *seg.simple.nth >= 1);
      if (seg.simple.role.kind == selector::RoleMatch::Kind::Raw) {
        PELM_FUZZ_CHECK(is_name(seg.simple.role.raw));
        PELM_FUZZ_CHECK(!role::from_snake_case(seg.simple.role.raw));
      }
      for (const auto& f : seg.simple.filters) {
        PELM_FUZZ_CHECK(is_name(f.name));
        // A value holds at most one of the two quote characters.
        PELM_FUZZ_CHECK(f.value.find('"') == std::string::npos ||
                        f.value.find('\'') == std::string::npos);
      }
      (void)selector::matches_simple(record, seg.simple);
    }
  }
  // Parsing is deterministic.
  auto again = selector::SelectorGroup::parse(input);
  PELM_FUZZ_CHECK(again.has_value() && *again == *group);
  (void)text::strip_bidi_opt(std::string(input));
  return 0;
}
