#include "pelm-accessibility/src/uiql_action/validate.hpp"

#include <algorithm>
#include <utility>

namespace pelm_accessibility::uiql_action {

using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using uiql::Op;
using uiql::Query;
using uiql::QueryError;

namespace {

bool text_fits(const std::string& text) {
  return text.size() <= kMaxTextBytes && text.find('\0') == std::string::npos;
}

}  // namespace

std::expected<void, QueryError> validate(const Query& q) {
  const auto refuse = [] { return std::unexpected(uiql::errors::action()); };
  if (!q.ref || q.ref->empty() || q.ref->size() > uiql::kMaxRefBytes) return refuse();
  if (q.selector || q.scope || q.fields || q.limit || q.source || q.image || q.crop ||
      !q.budget.empty()) {
    return refuse();
  }
  if ((q.text && q.op != Op::Type) || (q.value && q.op != Op::SetValue) ||
      ((q.key || q.modifiers) && q.op != Op::Key)) {
    return refuse();
  }
  switch (q.op) {
    case Op::Type:
      if (!q.text || !text_fits(*q.text)) return refuse();
      break;
    case Op::SetValue:
      if (!q.value || !text_fits(*q.value)) return refuse();
      break;
    case Op::Key: {
      if (!q.key) return refuse();
      auto key = parse_key(*q.key);
      if (!key) return std::unexpected(std::move(key.error()));
      if (q.modifiers) {
        if (q.modifiers->size() > kMaxModifiers) return refuse();
        for (std::size_t i = 0; i < q.modifiers->size(); ++i) {
          const auto begin = q.modifiers->begin();
          if (std::find(begin, begin + static_cast<std::ptrdiff_t>(i), (*q.modifiers)[i]) !=
              begin + static_cast<std::ptrdiff_t>(i)) {
            return refuse();
          }
        }
      }
      break;
    }
    case Op::Click:
    case Op::Invoke:
    case Op::Focus:
      break;
    default:
      // Not an action: the caller dispatches actions only.
      return refuse();
  }
  return {};
}

std::expected<Key, QueryError> parse_key(std::string_view text) {
  if (text.size() == 1) {
    const char c = text[0];
    if (c >= 'A' && c <= 'Z') return Key::ch(static_cast<char32_t>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return Key::ch(static_cast<char32_t>(c));
  }
  static constexpr std::pair<std::string_view, KeyKind> kNamed[] = {
      {"Enter", KeyKind::Enter},
      {"Escape", KeyKind::Escape},
      {"Backspace", KeyKind::Backspace},
      {"Tab", KeyKind::Tab},
      {"Space", KeyKind::Space},
      {"Delete", KeyKind::Delete},
      {"Insert", KeyKind::Insert},
      {"ArrowUp", KeyKind::ArrowUp},
      {"ArrowDown", KeyKind::ArrowDown},
      {"ArrowLeft", KeyKind::ArrowLeft},
      {"ArrowRight", KeyKind::ArrowRight},
      {"Home", KeyKind::Home},
      {"End", KeyKind::End},
      {"PageUp", KeyKind::PageUp},
      {"PageDown", KeyKind::PageDown}};
  for (const auto& [name, kind] : kNamed) {
    if (name == text) return Key::named(kind);
  }
  // F1 to F12: plain decimal, no sign, no leading zero.
  if (text.size() >= 2 && text.size() <= 3 && text[0] == 'F' && text[1] >= '1' && text[1] <= '9') {
    unsigned n = static_cast<unsigned>(text[1] - '0');
    if (text.size() == 3) {
      if (text[2] < '0' || text[2] > '9') return std::unexpected(uiql::errors::invalid_key());
      n = n * 10 + static_cast<unsigned>(text[2] - '0');
    }
    if (n >= 1 && n <= 12) return Key::f(static_cast<std::uint8_t>(n));
  }
  return std::unexpected(uiql::errors::invalid_key());
}

}  // namespace pelm_accessibility::uiql_action
