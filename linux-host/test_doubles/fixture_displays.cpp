#include "linux-host/test_doubles/fixture_displays.hpp"

#include <utility>

namespace linux_host::display {

FixtureDisplays::FixtureDisplays(std::vector<Entry> entries, std::uint32_t main)
    : entries_(std::move(entries)), main_(main) {}

void FixtureDisplays::set(std::vector<Entry> entries, std::uint32_t main) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  main_ = main;
}

std::uint32_t FixtureDisplays::main_locked() const {
  for (const auto& e : entries_) {
    if (e.active && (main_ == 0 || e.id == main_)) return e.id;
  }
  return 0;
}

std::uint32_t FixtureDisplays::main_display() {
  std::lock_guard lock(mutex_);
  return main_locked();
}

std::vector<std::uint32_t> FixtureDisplays::active_displays() {
  std::lock_guard lock(mutex_);
  const std::uint32_t main = main_locked();
  std::vector<std::uint32_t> out;
  if (main != 0) out.push_back(main);
  for (const auto& e : entries_) {
    if (e.active && e.id != main) out.push_back(e.id);
  }
  return out;
}

bool FixtureDisplays::is_active(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return e.active;
  }
  return false;
}

Rect FixtureDisplays::bounds(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return e.rect;
  }
  return {};
}

}  // namespace linux_host::display
