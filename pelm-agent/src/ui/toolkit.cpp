#include "pelm-agent/src/ui/toolkit.hpp"

#include <atomic>

namespace pelm_agent::ui {

namespace {

std::atomic<const Toolkit*> g_toolkit{nullptr};

}  // namespace

void install_toolkit(const Toolkit* toolkit) {
  g_toolkit.store(toolkit, std::memory_order_release);
}

const Toolkit* installed_toolkit() { return g_toolkit.load(std::memory_order_acquire); }

}  // namespace pelm_agent::ui
