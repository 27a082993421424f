// The normalized role vocabulary that every backend maps its platform roles
// onto, and that selectors name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarl_core::role {

// The numbering is part of the interface: keep the order.
enum class Role : std::uint8_t {
  Unknown = 0,
  Window,
  Application,
  Button,
  CheckBox,
  RadioButton,
  TextField,
  TextArea,
  StaticText,
  ComboBox,
  List,
  ListItem,
  Menu,
  MenuItem,
  MenuBar,
  Tab,
  TabGroup,
  Table,
  TableRow,
  TableCell,
  Toolbar,
  ScrollBar,
  Slider,
  Image,
  Link,
  Group,
  Dialog,
  Alert,
  ProgressBar,
  TreeItem,
  WebArea,
  Heading,
  Separator,
  SplitGroup,
  Switch,
  SpinButton,
  Tooltip,
  Status,
  Navigation,
  ScrollThumb,
};

inline constexpr std::size_t kRoleCount = 40;

// Every role in numeric order.
const std::array<Role, kRoleCount>& all_roles();

// The role whose text equals `text` byte for byte: case-sensitive, nothing
// trimmed ("check_box" gives CheckBox, "Check_box", "check box" and "" give
// nothing).
std::optional<Role> from_snake_case(std::string_view text);

// The display form, which is also the form selectors use: "check_box".
std::string_view to_string(Role role);

// The diagnostic form used inside error dumps: the enumerator name ("CheckBox").
std::string_view enumerator_name(Role role);

}  // namespace quarl_core::role
