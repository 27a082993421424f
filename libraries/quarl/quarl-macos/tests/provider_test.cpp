#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/tests/fixture.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::error::ErrorKind;
using quarl_core::error::PermissionDenied;

const std::string kScreenRecording =
    "Enable Screen Recording in System Settings \u2192 Privacy & Security \u2192 Screen & System "
    "Audio Recording.\nOn macOS 26+, this is required to read window content via the "
    "accessibility API.";

std::string instructions(
    const quarl_core::provider::Result<std::shared_ptr<ax::MacOSProvider>>& r) {
  if (r) return "<created>";
  const auto* denied = r.error().get_if<PermissionDenied>();
  return denied ? denied->instructions : r.error().to_string();
}

// A version tool under a test root that records its arguments.
class VersionTool {
 public:
  explicit VersionTool(std::string output) {
    root_ =
        std::filesystem::temp_directory_path() / ("quarl-version-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "usr/sbin");
    const auto tool = root_ / "usr/sbin/sysctl";
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << (root_ / "calls").string()
                        << "\"\nprintf '" << output << "'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    pelm_base::paths::set_test_root(root_);
  }
  ~VersionTool() {
    pelm_base::paths::set_test_root({});
    std::filesystem::remove_all(root_);
  }
  std::string calls() const {
    std::ifstream in(root_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

TEST(ProviderCreateTest, ScreenRecordingIsNeededForAnOrdinaryWindow) {
  const std::vector<std::string> lists = {
      R"(null)",
      R"([])",
      R"([{"kCGWindowLayer": 25}, {"kCGWindowLayer": "0"}, {"kCGWindowLayer": 0.5}, {}])",
  };
  for (const std::string& list : lists) {
    SCOPED_TRACE(list);
    load(R"({"trusted": true, "window_list": )" + list + "}");
    EXPECT_EQ(instructions(ax::MacOSProvider::create()), kScreenRecording);
  }
  EXPECT_EQ(kScreenRecording.size(), 183u);
  load(R"({"trusted": true, "window_list": [{"kCGWindowLayer": 3}, {"kCGWindowLayer": 0}]})");
  EXPECT_TRUE(ax::MacOSProvider::create().has_value());
}

TEST(ProviderCreateTest, UntrustedProcessesAreToldHowToTurnAccessibilityOn) {
  VersionTool tool("27.0\\n");
  load(R"({"trusted": true, "window_list": [{"kCGWindowLayer": 0}]})");
  ASSERT_TRUE(ax::MacOSProvider::create().has_value());
  load(R"({"trusted": false, "window_list": [{"kCGWindowLayer": 0}]})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(instructions(ax::MacOSProvider::create()),
              "Turn on the desktop's accessibility support: run \"gsettings set "
              "org.gnome.desktop.interface toolkit-accessibility true\" (or turn on an assistive "
              "feature in Settings \u2192 Accessibility), then restart the applications to be "
              "read.");
  }
  EXPECT_EQ(tool.calls(), "");  // no version tool on this platform
}

TEST(ProviderCreateTest, VersionParsing) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> cases = {
      {"15.4.1\n", 15},
      {"27.0", 27},
      {" 26 ", 26},
      {"+14.2", 14},
      {"", 0},
      {"+", 0},
      {"-15.1", 0},
      {"15a.1", 0},
      {"abc", 0},
      {"4294967296.1", 0},
      {"4294967295", 4294967295u},
      {".5", 0},
      {"\u00a012.1", 12},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(ax::parse_major_version(text), major) << text;
}

TEST(ProviderCreateTest, HandlesCountUpAcrossProvidersAndAreReleasedWithTheProvider) {
  // Handles are never shared between providers; within one, an element
  // keeps its handle.
  load(R"({"trusted": true, "window_list": [{"kCGWindowLayer": 0}],
           "apps": [{"pid": 4, "attrs": {"AXRole": "AXApplication"}}]})");
  const auto live = sys::live_objects();
  auto first = ax::MacOSProvider::create();
  auto second = ax::MacOSProvider::create();
  ASSERT_TRUE(first && second);
  auto a = (*first)->app_by_pid(4);
  auto b = (*second)->app_by_pid(4);
  auto c = (*first)->app_by_pid(4);
  ASSERT_TRUE(a && b && c);
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(a->handle, 1u);  // alone in its process: the first handle
  }
  EXPECT_EQ(b->handle, a->handle + 1);
  EXPECT_EQ(c->handle, a->handle);
  EXPECT_EQ((*first)->handle_count(), 1u);
  first->reset();
  second->reset();
  EXPECT_EQ(sys::live_objects(), live);
}

}  // namespace
}  // namespace quarl_macos::testing
