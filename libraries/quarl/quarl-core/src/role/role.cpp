#include "libraries/quarl/quarl-core/src/role/role.hpp"

#include <cstddef>

namespace quarl_core::role {
namespace {

struct RoleNames {
  std::string_view text;
  std::string_view enumerator;
};

constexpr std::array<RoleNames, kRoleCount> kNames{{
    {"unknown", "Unknown"},
    {"window", "Window"},
    {"application", "Application"},
    {"button", "Button"},
    {"check_box", "CheckBox"},
    {"radio_button", "RadioButton"},
    {"text_field", "TextField"},
    {"text_area", "TextArea"},
    {"static_text", "StaticText"},
    {"combo_box", "ComboBox"},
    {"list", "List"},
    {"list_item", "ListItem"},
    {"menu", "Menu"},
    {"menu_item", "MenuItem"},
    {"menu_bar", "MenuBar"},
    {"tab", "Tab"},
    {"tab_group", "TabGroup"},
    {"table", "Table"},
    {"table_row", "TableRow"},
    {"table_cell", "TableCell"},
    {"toolbar", "Toolbar"},
    {"scroll_bar", "ScrollBar"},
    {"slider", "Slider"},
    {"image", "Image"},
    {"link", "Link"},
    {"group", "Group"},
    {"dialog", "Dialog"},
    {"alert", "Alert"},
    {"progress_bar", "ProgressBar"},
    {"tree_item", "TreeItem"},
    {"web_area", "WebArea"},
    {"heading", "Heading"},
    {"separator", "Separator"},
    {"split_group", "SplitGroup"},
    {"switch", "Switch"},
    {"spin_button", "SpinButton"},
    {"tooltip", "Tooltip"},
    {"status", "Status"},
    {"navigation", "Navigation"},
    {"scroll_thumb", "ScrollThumb"},
}};

constexpr std::array<Role, kRoleCount> make_all() {
  std::array<Role, kRoleCount> roles{};
  for (std::size_t i = 0; i < kRoleCount; ++i) roles[i] = static_cast<Role>(i);
  return roles;
}

constexpr std::array<Role, kRoleCount> kAll = make_all();

}  // namespace

const std::array<Role, kRoleCount>& all_roles() { return kAll; }

std::optional<Role> from_snake_case(std::string_view text) {
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    if (kNames[i].text == text) return static_cast<Role>(i);
  }
  return std::nullopt;
}

std::string_view to_string(Role role) {
  const auto i = static_cast<std::size_t>(role);
  return i < kRoleCount ? kNames[i].text : std::string_view("unknown");
}

std::string_view enumerator_name(Role role) {
  const auto i = static_cast<std::size_t>(role);
  return i < kRoleCount ? kNames[i].enumerator : std::string_view("Unknown");
}

}  // namespace quarl_core::role
