#include "linux-host/test_doubles/memory_pasteboard.hpp"

#include <utility>

namespace linux_host::pasteboard {

std::uint64_t MemoryPasteboard::change_count() const {
  std::lock_guard lock(mu_);
  return change_count_;
}

std::optional<std::size_t> MemoryPasteboard::length_for_type(std::string_view type) const {
  std::lock_guard lock(mu_);
  for (const Item& item : items_)
    if (const Bytes* d = item.find(type)) return d->size();
  return std::nullopt;
}

std::optional<Bytes> MemoryPasteboard::data_for_type(std::string_view type) const {
  std::lock_guard lock(mu_);
  for (const Item& item : items_)
    if (const Bytes* d = item.find(type)) return *d;
  return std::nullopt;
}

std::vector<std::string> MemoryPasteboard::file_urls(std::size_t max) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Item& item : items_) {
    if (out.size() >= max) break;
    if (const Bytes* d = item.find(kTypeFileUrl)) out.emplace_back(d->begin(), d->end());
  }
  return out;
}

std::uint64_t MemoryPasteboard::clear_contents() {
  std::shared_ptr<const void> released;
  std::lock_guard lock(mu_);
  items_.clear();
  released = std::move(kept_);
  return ++change_count_;
}

bool MemoryPasteboard::write_items(std::vector<Item> items) {
  std::lock_guard lock(mu_);
  if (refuse_next_write_) {
    refuse_next_write_ = false;
    return false;
  }
  for (Item& item : items) items_.push_back(std::move(item));
  return true;
}

void MemoryPasteboard::set_items(std::vector<Item> items) {
  std::shared_ptr<const void> released;
  std::lock_guard lock(mu_);
  ++change_count_;
  items_ = std::move(items);
  released = std::move(kept_);
}

void MemoryPasteboard::keep_while_shown(std::shared_ptr<const void> keep) {
  std::lock_guard lock(mu_);
  kept_ = std::move(keep);
}

bool MemoryPasteboard::keeps_something() const {
  std::lock_guard lock(mu_);
  return kept_ != nullptr;
}

void MemoryPasteboard::set_string(std::string_view text) {
  set_items({Item::of(kTypeString, text)});
}

void MemoryPasteboard::set_file_paths(const std::vector<std::string>& paths) {
  std::vector<Item> items;
  for (const std::string& p : paths) items.push_back(Item::of(kTypeFileUrl, file_url_for_path(p)));
  set_items(std::move(items));
}

std::vector<Item> MemoryPasteboard::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void MemoryPasteboard::refuse_next_write() {
  std::lock_guard lock(mu_);
  refuse_next_write_ = true;
}

}  // namespace linux_host::pasteboard
