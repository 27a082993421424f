// A display layer over a fixed table, for tests that have no X server.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "linux-host/desktop/displays.hpp"

namespace linux_host::display {

// A fixed table, changed by tests at any time.
class FixtureDisplays final : public DisplayLayer {
 public:
  struct Entry {
    std::uint32_t id = 0;
    Rect rect;
    bool active = true;
  };
  FixtureDisplays() = default;
  // The first active entry is the main display unless `main` names another.
  explicit FixtureDisplays(std::vector<Entry> entries, std::uint32_t main = 0);
  void set(std::vector<Entry> entries, std::uint32_t main = 0);

  std::uint32_t main_display() override;
  std::vector<std::uint32_t> active_displays() override;
  bool is_active(std::uint32_t id) override;
  Rect bounds(std::uint32_t id) override;

 private:
  std::uint32_t main_locked() const;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint32_t main_ = 0;
};

}  // namespace linux_host::display
