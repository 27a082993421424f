// The reference table: register, resolve, expiry and handle retention.
#include <limits>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql/summary.hpp"

namespace pelm_accessibility::uiql {

using quarl_core::role::Role;

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_window_like(const ElementData& element) {
  return element.role == Role::Window || element.role == Role::Dialog;
}

std::pair<ElementData, bool> sanitize_element(const ElementData& element) {
  const ElementSummary s = summarize(element);
  ElementData copy = element;
  copy.raw.clear();
  copy.name = s.name;
  copy.value = s.value;
  copy.description = s.description;
  if (s.value_redacted) {
    copy.numeric_value.reset();
    copy.min_value.reset();
    copy.max_value.reset();
  }
  return {std::move(copy), s.value_redacted};
}

ElementData stored_element(const ElementData& element) {
  auto [copy, redacted] = sanitize_element(element);
  if (redacted) {
    copy.raw.emplace("is_password", true);
  } else if (element.raw.contains("is_password")) {
    copy.raw.emplace("is_password", false);
  }
  return std::move(copy);
}

QueryError provider_query_error(const quarl_core::error::Error& error) {
  if (error.kind() == quarl_core::error::ErrorKind::ElementStale) return errors::element_gone();
  return errors::provider_error();
}

Session::Session(std::string epoch, std::shared_ptr<quarl_core::provider::Provider> provider,
                 std::shared_ptr<quarl_core::input::InputProvider> input, bool input_grant,
                 Clocks clocks)
    : epoch_(std::move(epoch)),
      provider_(std::move(provider)),
      input_(std::move(input)),
      input_grant_(input_grant),
      clocks_(std::move(clocks)) {}

std::uint64_t Session::wall_ms() const { return clocks_.wall_ms ? clocks_.wall_ms() : now_ms(); }

std::string Session::next_observation() {
  return epoch_ + ":o" + std::to_string(++observation_counter_);
}

const Reference* Session::reference(std::string_view ref) const {
  auto it = table_.find(std::string(ref));
  return it == table_.end() ? nullptr : &it->second;
}

std::string Session::register_(const ElementData& element, std::optional<std::string> parent_ref,
                               std::optional<std::string> shell_kind) {
  const bool truncated = summarize(element).text_truncated;
  std::optional<std::string> parent_window;
  if (parent_ref) {
    if (const Reference* parent = reference(*parent_ref)) parent_window = parent->window_ref;
  }
  ElementData stored = stored_element(element);
  const auto expiry = clocks_.monotonic() + kReferenceLifetime;

  // Handle 0 names no native element: such records are never one another.
  if (auto found = element.handle == 0 ? by_handle_.end() : by_handle_.find(element.handle);
      found != by_handle_.end()) {
    Reference& entry = table_.at(found->second);
    entry.element = std::move(stored);
    entry.truncated = truncated;
    if (parent_ref) {
      entry.parent_ref = std::move(parent_ref);
      if (!is_window_like(element)) entry.window_ref = std::move(parent_window);
    }
    if (shell_kind) entry.shell_kind = std::move(shell_kind);
    entry.expiry = expiry;
    return found->second;
  }

  if (table_.size() >= kMaxReferences) {
    // Evict the entry that would die first; among equals the oldest.
    auto victim = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (victim == table_.end() || it->second.expiry < victim->second.expiry ||
          (it->second.expiry == victim->second.expiry &&
           it->second.number < victim->second.number)) {
        victim = it;
      }
    }
    if (auto h = by_handle_.find(victim->second.element.handle);
        h != by_handle_.end() && h->second == victim->first) {
      by_handle_.erase(h);
    }
    table_.erase(victim);
  }

  const std::uint64_t number = ++reference_counter_;
  std::string text = epoch_ + ":e" + std::to_string(number);
  Reference entry;
  entry.element = std::move(stored);
  entry.parent_ref = std::move(parent_ref);
  entry.window_ref = is_window_like(element) ? std::optional<std::string>(text) : parent_window;
  entry.shell_kind = std::move(shell_kind);
  entry.expiry = expiry;
  entry.truncated = truncated;
  entry.number = number;
  if (element.handle != 0) by_handle_[element.handle] = text;
  table_.emplace(text, std::move(entry));
  return text;
}

std::expected<ElementData, QueryError> Session::resolve(const std::string& ref) {
  auto it = table_.find(ref);
  if (it == table_.end()) return std::unexpected(errors::stale_ref());
  auto fresh = provider_->refresh_element(it->second.element);
  if (!fresh) return std::unexpected(provider_query_error(fresh.error()));
  Reference& entry = it->second;
  entry.truncated = summarize(*fresh).text_truncated;
  const std::uint64_t old_handle = entry.element.handle;
  entry.element = stored_element(*fresh);
  if (entry.element.handle != old_handle) {
    if (auto h = by_handle_.find(old_handle); h != by_handle_.end() && h->second == ref) {
      by_handle_.erase(h);
    }
    by_handle_[entry.element.handle] = ref;
  }
  entry.parent_ref.reset();
  entry.window_ref = is_window_like(*fresh) ? std::optional<std::string>(ref) : std::nullopt;
  entry.expiry = clocks_.monotonic() + kReferenceLifetime;
  return std::move(*fresh);
}

void Session::expire_references() {
  const auto now = clocks_.monotonic();
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.expiry <= now) {
      if (auto h = by_handle_.find(it->second.element.handle);
          h != by_handle_.end() && h->second == it->first) {
        by_handle_.erase(h);
      }
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

void Session::retain_handles() {
  std::vector<std::uint64_t> handles;
  handles.reserve(table_.size());
  for (const auto& entry : table_) handles.push_back(entry.second.element.handle);
  provider_->retain_handles(handles);
}

}  // namespace pelm_accessibility::uiql
