#include "pelm-base/src/paths/paths.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace pelm_base::paths {

namespace {

#ifdef PELM_TEST_HOOKS
std::mutex g_mutex;
bool g_loaded = false;
std::filesystem::path g_root;

std::filesystem::path current_root() {
  std::lock_guard lock(g_mutex);
  if (!g_loaded) {
    g_loaded = true;
    if (const char* env = std::getenv(std::string(kTestRootVariable).c_str());
        env != nullptr && *env != '\0') {
      g_root = env;
    }
  }
  return g_root;
}
#else
std::filesystem::path current_root() { return {}; }
#endif

}  // namespace

std::filesystem::path system(std::string_view literal) {
  const std::filesystem::path root = current_root();
  if (root.empty()) return std::filesystem::path(literal);
  std::string rel(literal);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return root / rel;
}

std::filesystem::path test_root() { return current_root(); }

#ifndef PELM_LINUX_TOOLS_DIR
#define PELM_LINUX_TOOLS_DIR "/usr/libexec/zedeviv"
#endif

std::filesystem::path tools_dir() { return std::filesystem::path(PELM_LINUX_TOOLS_DIR); }

std::filesystem::path tool(std::string_view literal) {
  return tools_dir() / std::filesystem::path(literal).filename();
}

std::filesystem::path host_tool(std::string_view literal) {
  if (literal == kInstallTool) return std::filesystem::path(kHostInstallTool);
  if (literal == kChown) return std::filesystem::path(kHostChown);
  if (literal == kChmod) return std::filesystem::path(kHostChmod);
  return tool(literal);
}

#ifdef PELM_TEST_HOOKS
void set_test_root(const std::filesystem::path& root) {
  std::lock_guard lock(g_mutex);
  g_loaded = true;
  g_root = root;
}
#endif

}  // namespace pelm_base::paths
