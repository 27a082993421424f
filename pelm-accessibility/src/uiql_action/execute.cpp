#include "pelm-accessibility/src/uiql_action/execute.hpp"

#include "pelm-accessibility/src/uiql_action/validate.hpp"

namespace pelm_accessibility::uiql_action {

using quarl_core::element::ElementData;
using quarl_core::error::ErrorKind;
using quarl_core::input::Key;
using quarl_core::input::KeyKind;
using quarl_core::role::Role;
using uiql::QueryError;

namespace {

QueryError not_actionable() {
  return QueryError::create(kElementNotActionable, kNotActionableMessage);
}

bool window_like(const ElementData& e) { return e.role == Role::Window || e.role == Role::Dialog; }

std::expected<void, QueryError> mapped(const quarl_core::provider::Status& s) {
  if (!s) return std::unexpected(map_error(s.error()));
  return {};
}

Key modifier_key(uiql::Modifier m) {
  switch (m) {
    case uiql::Modifier::Ctrl:
      return Key::named(KeyKind::Control);
    case uiql::Modifier::Alt:
      return Key::named(KeyKind::Alt);
    case uiql::Modifier::Shift:
      return Key::named(KeyKind::Shift);
    case uiql::Modifier::Meta:
      break;
  }
  return Key::named(KeyKind::Meta);
}

}  // namespace

std::expected<void, QueryError> ensure_actionable(const ElementData& e) {
  if (!e.enabled || !e.visible || e.minimized.value_or(false)) {
    return std::unexpected(not_actionable());
  }
  return {};
}

QueryError map_error(const quarl_core::error::Error& error) {
  switch (error.kind()) {
    case ErrorKind::PermissionDenied:
      return QueryError::create(uiql::errors::kPermissionDenied, kPermissionMessage);
    case ErrorKind::ElementStale:
      return QueryError::create(uiql::errors::kStaleRef, kStaleMessage);
    case ErrorKind::ActionNotSupported:
    case ErrorKind::TextValueNotSupported:
    case ErrorKind::Unsupported:
      return QueryError::create(kUnsupportedAction, kUnsupportedMessage);
    default:
      return QueryError::create(kActionOutcomeUnknown, kNativeFailedMessage);
  }
}

std::expected<void, QueryError> focus_in_window(quarl_core::provider::Provider& provider,
                                                const ElementData& element) {
  ElementData window = element;
  for (int step = 0; !window_like(window); ++step) {
    if (step == kMaxAncestry) {
      return std::unexpected(QueryError::create(kFocusFailed, kAncestryMessage));
    }
    auto parent = provider.get_parent(window);
    if (!parent) return std::unexpected(map_error(parent.error()));
    if (!parent->has_value())
      return std::unexpected(QueryError::create(kFocusFailed, kNoWindowMessage));
    window = std::move(**parent);
  }
  if (auto r = ensure_actionable(window); !r) return r;
  if (auto r = mapped(provider.activate(window)); !r) return r;
  if (auto r = mapped(provider.focus(element)); !r) return r;
  auto fresh = provider.refresh_element(element);
  if (!fresh) return std::unexpected(map_error(fresh.error()));
  auto fresh_window = provider.refresh_element(window);
  if (!fresh_window) return std::unexpected(map_error(fresh_window.error()));
  if (auto r = ensure_actionable(*fresh); !r) return r;
  if (fresh_window->active && (fresh->focused || window_like(*fresh))) return {};
  return std::unexpected(QueryError::create(kFocusFailed, kFocusUnconfirmedMessage));
}

std::expected<void, QueryError> press_keys(quarl_core::input::InputProvider& input, Key key,
                                           const std::vector<uiql::Modifier>& modifiers) {
  std::vector<Key> keys;
  keys.reserve(modifiers.size() + 1);
  for (uiql::Modifier m : modifiers) keys.push_back(modifier_key(m));
  keys.push_back(key);

  bool failed = false;
  std::size_t pressed = 0;
  for (const Key& k : keys) {
    ++pressed;  // a key whose press failed counts as pressed
    if (!input.key_down(k)) {
      failed = true;
      break;
    }
  }
  while (pressed > 0) {
    --pressed;
    if (!input.key_up(keys[pressed])) failed = true;
  }
  if (failed)
    return std::unexpected(QueryError::create(kActionOutcomeUnknown, kKeyboardFailedMessage));
  return {};
}

std::expected<void, QueryError> execute(quarl_core::provider::Provider& provider,
                                        quarl_core::input::InputProvider* input,
                                        const ElementData& element, const uiql::Query& query) {
  if (auto r = ensure_actionable(element); !r) return r;
  switch (query.op) {
    case uiql::Op::Click:
    case uiql::Op::Invoke:
      return mapped(provider.press(element));
    case uiql::Op::Focus:
      return focus_in_window(provider, element);
    case uiql::Op::Type: {
      if (auto r = focus_in_window(provider, element); !r) return r;
      return mapped(provider.type_text(element, query.text.value_or("")));
    }
    case uiql::Op::SetValue:
      return mapped(provider.set_value(element, query.value.value_or("")));
    case uiql::Op::Key: {
      if (input == nullptr)
        return std::unexpected(QueryError::create(kUnsupportedAction, kNoKeyboardMessage));
      auto key = parse_key(query.key.value_or(""));
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto r = focus_in_window(provider, element); !r) return r;
      static const std::vector<uiql::Modifier> kNone;
      return press_keys(*input, *key, query.modifiers ? *query.modifiers : kNone);
    }
    default:
      return std::unexpected(uiql::errors::action());
  }
}

}  // namespace pelm_accessibility::uiql_action
