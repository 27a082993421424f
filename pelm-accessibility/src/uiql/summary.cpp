#include "pelm-accessibility/src/uiql/summary.hpp"

#include <string_view>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_accessibility::uiql {

namespace {

using quarl_core::element::ElementData;

bool raw_text_is(const ElementData& e, std::string_view key, std::string_view text) {
  auto it = e.raw.find(key);
  return it != e.raw.end() && it->second.is_string() && it->second.as_string() == text;
}

std::optional<std::string> cut(const std::optional<std::string>& text, std::size_t max,
                               bool& truncated) {
  if (!text) return std::nullopt;
  // Texts from the platform are shown as UTF-8 whatever they hold: an
  // ill-formed sequence would make the whole answer unwritable.
  std::string whole =
      pelm_base::text::is_valid_utf8(*text) ? *text : pelm_base::text::to_utf8_lossy(*text);
  const std::string_view kept = pelm_base::text::utf8_cut(whole, max);
  if (kept.size() < whole.size()) truncated = true;
  return std::string(kept);
}

// The first `max` characters (lead bytes counted) of `text`.
std::string cut_chars(const std::string& text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

bool is_password_element(const ElementData& e) {
  if (raw_text_is(e, "ax_role", "AXSecureTextField")) return true;
  if (raw_text_is(e, "ax_subrole", "AXSecureTextField")) return true;
  auto it = e.raw.find("is_password");
  if (it != e.raw.end()) {
    const bool* b = it->second.if_bool();
    return b != nullptr && *b;
  }
  return false;
}

ElementSummary summarize(const ElementData& e) {
  ElementSummary s;
  s.role = e.role;
  s.value_redacted = is_password_element(e);
  bool truncated = false;
  s.name = cut(e.name, kNameBytes, truncated);
  if (!s.value_redacted) {
    s.value = cut(e.value, kValueBytes, truncated);
    s.description = cut(e.description, kDescriptionBytes, truncated);
  }
  s.platform_id = cut(e.stable_id, kPlatformIdBytes, truncated);
  s.text_truncated = truncated;
  s.bounds = e.bounds;
  s.pid = e.pid;
  for (std::size_t i = 0; i < e.actions.size() && i < kMaxActions; ++i) {
    const std::string& action = e.actions[i];
    s.actions.push_back(cut_chars(
        pelm_base::text::is_valid_utf8(action) ? action : pelm_base::text::to_utf8_lossy(action),
        kActionChars));
  }
  return s;
}

}  // namespace pelm_accessibility::uiql
