#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live {

namespace {

// The protocol's role names and the platform roles the library maps; a
// role not listed reads as "AXUnknown".
const std::unordered_map<std::string_view, PlatformRole>& role_table() {
  static const std::unordered_map<std::string_view, PlatformRole> kRoles = {
      {"application", {"AXApplication", ""}},
      {"frame", {"AXWindow", "AXStandardWindow"}},
      {"window", {"AXWindow", "AXStandardWindow"}},
      {"dialog", {"AXWindow", "AXDialog"}},
      {"alert", {"AXWindow", "AXDialog"}},
      {"file chooser", {"AXWindow", "AXDialog"}},
      {"color chooser", {"AXWindow", "AXDialog"}},
      {"font chooser", {"AXWindow", "AXDialog"}},
      {"push button", {"AXButton", ""}},
      {"push button menu", {"AXMenuButton", ""}},
      {"toggle button", {"AXCheckBox", "AXToggle"}},
      {"check box", {"AXCheckBox", ""}},
      {"radio button", {"AXRadioButton", ""}},
      {"entry", {"AXTextField", ""}},
      {"password text", {"AXSecureTextField", ""}},
      {"terminal", {"AXTextArea", ""}},
      {"document text", {"AXTextArea", ""}},
      {"label", {"AXStaticText", ""}},
      {"static", {"AXStaticText", ""}},
      {"caption", {"AXStaticText", ""}},
      {"accelerator label", {"AXStaticText", ""}},
      {"combo box", {"AXComboBox", ""}},
      {"list", {"AXList", ""}},
      {"list box", {"AXList", ""}},
      {"tree", {"AXOutline", ""}},
      {"tree table", {"AXOutline", ""}},
      {"list item", {"AXRow", ""}},
      {"tree item", {"AXRow", "AXOutlineRow"}},
      {"menu", {"AXMenu", ""}},
      {"popup menu", {"AXMenu", ""}},
      {"menu bar", {"AXMenuBar", ""}},
      {"menu item", {"AXMenuItem", ""}},
      {"check menu item", {"AXMenuItem", ""}},
      {"radio menu item", {"AXMenuItem", ""}},
      {"tearoff menu item", {"AXMenuItem", ""}},
      {"page tab", {"AXRadioButton", "AXTabButton"}},
      {"page tab list", {"AXTabGroup", ""}},
      {"table", {"AXTable", ""}},
      {"table row", {"AXRow", ""}},
      {"table cell", {"AXCell", ""}},
      {"tool bar", {"AXToolbar", ""}},
      {"scroll bar", {"AXScrollBar", ""}},
      {"slider", {"AXSlider", ""}},
      {"spin button", {"AXIncrementor", ""}},
      {"image", {"AXImage", ""}},
      {"icon", {"AXImage", ""}},
      {"desktop icon", {"AXImage", ""}},
      {"link", {"AXLink", ""}},
      {"panel", {"AXGroup", ""}},
      {"filler", {"AXGroup", ""}},
      {"section", {"AXGroup", ""}},
      {"grouping", {"AXGroup", ""}},
      {"form", {"AXGroup", ""}},
      {"block quote", {"AXGroup", ""}},
      {"article", {"AXGroup", ""}},
      {"header", {"AXGroup", ""}},
      {"footer", {"AXGroup", ""}},
      {"paragraph", {"AXGroup", ""}},
      {"canvas", {"AXGroup", ""}},
      {"drawing area", {"AXGroup", ""}},
      {"viewport", {"AXGroup", ""}},
      {"layered pane", {"AXGroup", ""}},
      {"root pane", {"AXGroup", ""}},
      {"glass pane", {"AXGroup", ""}},
      {"option pane", {"AXGroup", ""}},
      {"internal frame", {"AXGroup", ""}},
      {"embedded", {"AXGroup", ""}},
      {"calendar", {"AXGroup", ""}},
      {"scroll pane", {"AXScrollArea", ""}},
      {"split pane", {"AXSplitGroup", ""}},
      {"landmark", {"AXGroup", "AXLandmarkNavigation"}},
      {"notification", {"AXGroup", "AXApplicationAlert"}},
      {"info bar", {"AXGroup", "AXApplicationAlert"}},
      {"progress bar", {"AXProgressIndicator", ""}},
      {"level bar", {"AXLevelIndicator", ""}},
      {"document web", {"AXWebArea", ""}},
      {"document frame", {"AXWebArea", ""}},
      {"html container", {"AXWebArea", ""}},
      {"heading", {"AXHeading", ""}},
      {"separator", {"AXSplitter", ""}},
      {"tool tip", {"AXHelpTag", ""}},
      {"status bar", {"AXStatusBar", ""}},
  };
  return kRoles;
}

}  // namespace

PlatformRole platform_role(std::string_view name, bool multi_line) {
  const auto& kRoles = role_table();
  if (name == "text")
    return multi_line ? PlatformRole{"AXTextArea", ""} : PlatformRole{"AXTextField", ""};
  auto it = kRoles.find(name);
  return it == kRoles.end() ? PlatformRole{"AXUnknown", ""} : it->second;
}

std::vector<std::string_view> mapped_role_names() {
  std::vector<std::string_view> names{"text"};
  for (const auto& [name, role] : role_table()) names.push_back(name);
  return names;
}

}  // namespace linux_host::accessibility::live
