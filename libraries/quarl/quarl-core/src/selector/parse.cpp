// The selector parser. It walks characters (Unicode scalar values), not
// bytes, so that "four more characters" means the same for any script; the
// texts it keeps are cut from the original bytes.

#include <charconv>
#include <limits>
#include <system_error>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace quarl_core::selector {
namespace {

using error::Error;

// The characters of a text with their byte offsets; an ill-formed byte is one
// character of its own (U+FFFD for classification).
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {
    cps_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
      offsets_.push_back(i);
      const std::size_t n = decode_at(i);
      i += n;
    }
    offsets_.push_back(text.size());
  }

  std::size_t size() const { return cps_.size(); }
  char32_t operator[](std::size_t i) const { return cps_[i]; }
  // The bytes of characters [from, to).
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }

 private:
  std::size_t decode_at(std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text_[i]);
    if (b0 < 0x80) {
      cps_.push_back(b0);
      return 1;
    }
    const std::size_t valid = pelm_base::text::valid_utf8_prefix(text_.substr(i, 4));
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || valid < len) {
      cps_.push_back(0xFFFD);
      return 1;
    }
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text_[i + k]) & 0x3F);
    }
    cps_.push_back(cp);
    return len;
  }

  std::string_view text_;
  std::vector<char32_t> cps_;
  std::vector<std::size_t> offsets_;
};

bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_quote(char32_t c) { return c == '"' || c == '\''; }

class Parser {
 public:
  explicit Parser(std::string_view trimmed) : trimmed_(trimmed), s_(trimmed) {}

  std::expected<Selector, Error> selector() {
    Selector out;
    std::size_t p = 0;
    auto first = simple(p);
    if (!first) return std::unexpected(std::move(first.error()));
    out.segments.push_back({std::move(*first), Combinator::Start});
    const std::size_t n = s_.size();
    while (p < n) {
      Combinator comb;
      if (s_[p] == ' ') {
        while (p < n && s_[p] == ' ') ++p;
        if (p == n) break;
        if (s_[p] == '>') {
          if (!skip_child(p)) break;
          comb = Combinator::Child;
        } else {
          comb = Combinator::Descendant;
        }
      } else if (s_[p] == '>') {
        if (!skip_child(p)) break;
        comb = Combinator::Child;
      } else {
        return fail("expected combinator (space or '>') between selectors");
      }
      auto next = simple(p);
      if (!next) return std::unexpected(std::move(next.error()));
      out.segments.push_back({std::move(*next), comb});
    }
    return out;
  }

 private:
  // Skips '>' and the spaces after it; false at the end of the text (a
  // trailing '>' is dropped).
  bool skip_child(std::size_t& p) const {
    ++p;
    while (p < s_.size() && s_[p] == ' ') ++p;
    return p < s_.size();
  }

  std::unexpected<Error> fail(std::string message) const {
    return std::unexpected(
        Error(error::InvalidSelector{std::string(trimmed_), std::move(message)}));
  }

  std::expected<SimpleSelector, Error> simple(std::size_t& p) {
    SimpleSelector out;
    const std::size_t n = s_.size();
    bool role_written = false;
    if (p < n && s_[p] == '*') {
      role_written = true;
      ++p;
    } else {
      const std::size_t start = p;
      while (p < n && is_name_char(s_[p])) ++p;
      if (p > start) {
        role_written = true;
        const std::string_view name = s_.slice(start, p);
        if (const auto known = role::from_snake_case(name)) {
          out.role = RoleMatch::known(*known);
        } else {
          out.role = RoleMatch::raw_name(std::string(name));
        }
      }
    }
    while (p < n) {
      if (s_[p] == '[') {
        auto filter = attr_filter(p);
        if (!filter) return std::unexpected(std::move(filter.error()));
        out.filters.push_back(std::move(*filter));
      } else if (s_[p] == ':' && p + 4 < n) {
        auto nth = pseudo(p);
        if (!nth) return std::unexpected(std::move(nth.error()));
        out.nth = *nth;
        return out;
      } else {
        break;
      }
    }
    if (!role_written && out.filters.empty()) return fail("empty simple selector");
    return out;
  }

  // p at '['; on success p is past the closing ']'.
  std::expected<AttrFilter, Error> attr_filter(std::size_t& p) {
    const std::size_t n = s_.size();
    std::size_t q = p + 1;
    const std::size_t name_start = q;
    while (q < n && is_name_char(s_[q])) ++q;
    if (q == name_start) return fail("empty attribute name in filter");
    AttrFilter out;
    out.name = std::string(s_.slice(name_start, q));
    bool have_op = false;
    if (q + 2 <= n && s_[q + 1] == '=') {
      const char32_t c = s_[q];
      if (c == '$' || c == '^' || c == '*') {
        out.op = c == '$' ? AttrOp::EndsWith : c == '^' ? AttrOp::StartsWith : AttrOp::Contains;
        q += 2;
        have_op = true;
      }
    }
    if (!have_op) {
      if (q < n && s_[q] == '=') {
        out.op = AttrOp::Equals;
        ++q;
      } else {
        return fail("expected operator (=, *=, ^=, $=)");
      }
    }
    if (q >= n || !is_quote(s_[q])) {
      return fail("expected '\"' or \"'\" to start attribute value");
    }
    const char32_t quote = s_[q];
    const std::size_t value_start = q + 1;
    std::size_t close = value_start;
    while (close < n && s_[close] != quote) ++close;
    if (close >= n) return fail("unterminated string in attribute value");
    out.value = std::string(s_.slice(value_start, close));
    if (close + 1 >= n || s_[close + 1] != ']')
      return fail("expected ']' to close attribute filter");
    p = close + 2;
    return out;
  }

  // p at ':'; on success p is past the closing ')'.
  std::expected<std::size_t, Error> pseudo(std::size_t& p) {
    const std::size_t n = s_.size();
    std::size_t q = p + 1;
    const std::size_t name_start = q;
    while (q < n && is_letter(s_[q])) ++q;
    const std::string_view name = s_.slice(name_start, q);
    if (name != "nth" || q >= n || s_[q] != '(') {
      return fail("unknown pseudo-class ':" + std::string(name) + "'");
    }
    ++q;
    const std::size_t digits_start = q;
    while (q < n && is_digit(s_[q])) ++q;
    const std::string_view digits = s_.slice(digits_start, q);
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return fail("invalid number in :nth(" + std::string(digits) + ")");
    }
    if (number == 0) return fail(":nth() is 1-based, got 0");
    if (q >= n || s_[q] != ')') return fail("expected ')' after :nth number");
    p = q + 1;
    return number;
  }

  std::string_view trimmed_;
  Chars s_;
};

}  // namespace

std::vector<std::string> split_top_level_commas(std::string_view text) {
  // Quotes and commas are ASCII, which never occurs inside a multi-byte UTF-8
  // sequence, so walking bytes splits exactly where walking characters would.
  std::vector<std::string> clauses;
  std::string current;
  char quote = 0;
  for (const char ch : text) {
    if (quote != 0) {
      current.push_back(ch);
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      current.push_back(ch);
      quote = ch;
    } else if (ch == ',') {
      clauses.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  clauses.push_back(std::move(current));
  return clauses;
}

std::expected<Selector, error::Error> Selector::parse(std::string_view text) {
  const std::string_view trimmed = pelm_base::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return std::unexpected(Error(error::InvalidSelector{std::string(), "empty selector"}));
  }
  Parser parser(trimmed);
  return parser.selector();
}

std::expected<SelectorGroup, error::Error> SelectorGroup::parse(std::string_view text) {
  const std::string_view trimmed = pelm_base::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return std::unexpected(Error(error::InvalidSelector{std::string(text), "empty selector"}));
  }
  SelectorGroup group;
  for (const std::string& clause : split_top_level_commas(trimmed)) {
    if (pelm_base::text::trim_unicode_whitespace(clause).empty()) {
      return std::unexpected(
          Error(error::InvalidSelector{std::string(text), "empty clause in selector group"}));
    }
    auto selector = Selector::parse(clause);
    if (!selector) return std::unexpected(std::move(selector.error()));
    group.selectors.push_back(std::move(*selector));
  }
  return group;
}

}  // namespace quarl_core::selector
