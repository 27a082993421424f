// The desktop backend's role table read through the library's role map.
#include <gtest/gtest.h>

#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "linux-host/facilities/atspi/live.hpp"

namespace quarl_macos::testing {
namespace {

using quarl_core::role::Role;
namespace live = linux_host::accessibility::live;

Role library_role(std::string_view name, bool multi_line = false) {
  const live::PlatformRole p = live::platform_role(name, multi_line);
  return ax::map_role(
      p.role, p.subrole.empty() ? std::nullopt : std::optional<std::string_view>(p.subrole));
}

TEST(LiveRoles, EveryMappedRoleNameReachesALibraryRole) {
  for (std::string_view name : live::mapped_role_names()) {
    EXPECT_NE(library_role(name), Role::Unknown) << name;
    EXPECT_NE(library_role(name, true), Role::Unknown) << name;
  }
}

TEST(LiveRoles, TheProtocolsRolesAsTheLibrarySeesThem) {
  const std::vector<std::tuple<std::string_view, bool, Role>> cases = {
      {"application", false, Role::Application},
      {"frame", false, Role::Window},
      {"dialog", false, Role::Dialog},
      {"push button", false, Role::Button},
      {"toggle button", false, Role::CheckBox},
      {"check box", false, Role::CheckBox},
      {"radio button", false, Role::RadioButton},
      {"text", false, Role::TextField},
      {"text", true, Role::TextArea},
      {"entry", true, Role::TextField},
      {"password text", false, Role::TextField},
      {"label", false, Role::StaticText},
      {"combo box", false, Role::ComboBox},
      {"page tab", false, Role::Tab},
      {"page tab list", false, Role::TabGroup},
      {"tree item", false, Role::TreeItem},
      {"table cell", false, Role::TableCell},
      {"spin button", false, Role::SpinButton},
      {"scroll bar", false, Role::ScrollBar},
      {"progress bar", false, Role::ProgressBar},
      {"separator", false, Role::Separator},
      {"tool tip", false, Role::Tooltip},
      {"status bar", false, Role::Status},
      {"heading", false, Role::Heading},
      {"document web", false, Role::WebArea},
      {"landmark", false, Role::Navigation},
      {"notification", false, Role::Alert},
      {"menu item", false, Role::MenuItem},
      {"menu bar", false, Role::MenuBar},
      // Not mapped: the library's unknown role.
      {"redundant object", false, Role::Unknown},
      {"unknown", false, Role::Unknown},
      {"", false, Role::Unknown},
      {"Push Button", false, Role::Unknown},
  };
  for (const auto& [name, multi_line, role] : cases)
    EXPECT_EQ(library_role(name, multi_line), role) << name << " " << multi_line;
}

}  // namespace
}  // namespace quarl_macos::testing
