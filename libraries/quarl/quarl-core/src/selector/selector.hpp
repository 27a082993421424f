// The selector language: a CSS-like way of naming elements.
//
//   group     := selector ("," selector)*
//   selector  := simple ((" "+ | " "* ">" " "*) simple)*
//   simple    := (role | "*")? filter* (":nth(" digits ")")?     (not empty)
//   filter    := "[" name op quote value quote "]"    op: = *= ^= $=
//
// Roles are the role texts ("button"); any other name is a raw platform role
// ("AXButton"), matched against the raw attributes. Values are quoted with
// '"' or "'" and have no escapes. Only U+0020 separates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/role/role.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_core::selector {

enum class Combinator : std::uint8_t {
  Start = 0,       // the first segment only
  Descendant = 1,  // one or more spaces
  Child = 2,       // '>'
};

enum class AttrOp : std::uint8_t {
  Equals = 0,      // "=", case-sensitive
  Contains = 1,    // "*="
  StartsWith = 2,  // "^="
  EndsWith = 3,    // "$="
};

struct RoleMatch {
  enum class Kind : std::uint8_t { Any, Known, Raw };
  Kind kind = Kind::Any;
  role::Role role = role::Role::Unknown;  // Known
  std::string raw;                        // Raw: the name as typed

  static RoleMatch any() { return {}; }
  static RoleMatch known(role::Role r) { return RoleMatch{Kind::Known, r, {}}; }
  static RoleMatch raw_name(std::string name) {
    return RoleMatch{Kind::Raw, role::Role::Unknown, std::move(name)};
  }
  bool operator==(const RoleMatch&) const = default;
};

struct AttrFilter {
  std::string name;
  std::string value;
  AttrOp op = AttrOp::Equals;
  bool operator==(const AttrFilter&) const = default;
};

struct SimpleSelector {
  RoleMatch role;
  std::vector<AttrFilter> filters;
  // 1-based position among a search's results.
  std::optional<std::size_t> nth;
  bool operator==(const SimpleSelector&) const = default;
};

struct SelectorSegment {
  SimpleSelector simple;
  Combinator combinator = Combinator::Start;
  bool operator==(const SelectorSegment&) const = default;
};

struct Selector {
  // At least one segment once parsed; the first has combinator Start.
  std::vector<SelectorSegment> segments;

  // Errors are error::InvalidSelector carrying the trimmed text.
  static std::expected<Selector, error::Error> parse(std::string_view text);
  bool operator==(const Selector&) const = default;
};

struct SelectorGroup {
  // The alternatives in the order written; an element matches the group when
  // it matches any of them.
  std::vector<Selector> selectors;

  static std::expected<SelectorGroup, error::Error> parse(std::string_view text);
  bool operator==(const SelectorGroup&) const = default;
};

// The clauses between commas outside quotes, untrimmed: n such commas give
// n + 1 clauses ("" gives one empty clause). An unclosed quote keeps every
// later comma inside the last clause.
std::vector<std::string> split_top_level_commas(std::string_view text);

// The attribute text of `name` on `record` as filters see it; absent when the
// record has no such value.
std::optional<std::string> attribute_text(const element::ElementData& record,
                                          std::string_view name);

// Applies `op` to an attribute text; an absent text fails every operator.
// All operators but Equals compare the full Unicode lowercase forms.
bool match_op(AttrOp op, std::string_view expected, std::optional<std::string_view> actual);

// The role and every filter hold; `nth` is ignored.
bool matches_simple(const element::ElementData& record, const SimpleSelector& simple);

}  // namespace quarl_core::selector
