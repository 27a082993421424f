#include "libraries/quarl/quarl-macos/src/ax/read.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "libraries/quarl/quarl-core/src/text/bidi.hpp"
#include "libraries/quarl/quarl-macos/src/ax/probes.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace quarl_macos::ax {

namespace json = pelm_base::json;
using quarl_core::role::Role;

namespace {

// The attributes read in one batch, by position.
constexpr std::array<std::string_view, 17> kBatched = {
    "AXRole",     "AXSubrole", "AXTitle",      "AXDescription", "AXHelp",       "AXValue",
    "AXEnabled",  "AXFocused", "AXSelected",   "AXHidden",      "AXExpanded",   "AXModal",
    "AXPosition", "AXSize",    "AXIdentifier", "AXMinimized",   "AXFullScreen",
};
enum Batched : std::size_t {
  kRole = 0,
  kSubrole,
  kTitle,
  kDescription,
  kHelp,
  kValue,
  kEnabled,
  kFocused,
  kSelected,
  kHidden,
  kExpanded,
  kModal,
  kPosition,
  kSize,
  kIdentifier,
  kMinimized,
  kFullScreen,
};

struct Gathered {
  std::array<std::optional<std::string>, 17> text;
  std::array<Flag, 17> flag;
  std::optional<std::string> value_text;
  std::optional<std::int32_t> value_int;
  std::optional<double> value_number;
  std::optional<sys::Point> position;
  std::optional<sys::Size> size;

  Gathered() { flag.fill(Flag::Unknown); }
};

std::optional<double> exact_double(NativeRef value) {
  if (!is_number(value)) return std::nullopt;
  double d = 0;
  if (!safe_cf_number_get_value(value, sys::kNumberFloat64, &d)) return std::nullopt;
  return d;
}

std::optional<std::string> value_text_of(NativeRef value) {
  if (is_string(value)) return text_of(value);
  if (auto d = exact_double(value)) return format_double(*d);
  return std::nullopt;
}

std::optional<double> number_of(NativeRef value) {
  if (auto d = exact_double(value)) return d;
  if (is_string(value)) return parse_number(text_of(value));
  return std::nullopt;
}

Flag flag_of(NativeRef value) {
  if (!is_boolean(value)) return Flag::Unknown;
  return safe_cf_boolean_get_value(value) ? Flag::Yes : Flag::No;
}

void decode(std::size_t index, NativeRef value, Gathered& g) {
  if (!value) return;
  switch (index) {
    case kRole:
    case kSubrole:
    case kTitle:
    case kDescription:
    case kHelp:
    case kIdentifier:
      if (is_string(value)) g.text[index] = text_of(value);
      return;
    case kValue: {
      g.value_text = value_text_of(value);
      if (is_number(value)) {
        std::int32_t i = 0;
        if (safe_cf_number_get_value(value, sys::kNumberSInt32, &i)) g.value_int = i;
      }
      g.value_number = number_of(value);
      g.flag[index] = flag_of(value);
      return;
    }
    case kPosition: {
      sys::Point p;
      if (safe_ax_value_get_value(value, sys::kValuePoint, &p)) g.position = p;
      return;
    }
    case kSize: {
      sys::Size s;
      if (safe_ax_value_get_value(value, sys::kValueSize, &s)) g.size = s;
      return;
    }
    default:
      g.flag[index] = flag_of(value);
      return;
  }
}

Gathered gather(NativeRef element) {
  Gathered g;
  std::array<Ref, 17> names;
  std::array<NativeRef, 17> raw_names{};
  for (std::size_t i = 0; i < kBatched.size(); ++i) {
    names[i] = make_string(kBatched[i]);
    raw_names[i] = names[i].get();
  }
  Ref name_array = Ref::adopt(safe_cf_array_create(raw_names.data(), kBatched.size()));
  if (name_array) {
    Ref values;
    const AxError code =
        safe_ax_copy_multiple_attribute_values(element, name_array.get(), values.out());
    name_array.reset();
    if (code == kSuccess && values) {
      const sys::Index count = safe_cf_array_get_count(values.get());
      for (std::size_t i = 0; i < kBatched.size() && static_cast<sys::Index>(i) < count; ++i)
        decode(i, safe_cf_array_get_value(values.get(), static_cast<sys::Index>(i)), g);
      return g;
    }
  }
  for (std::size_t i = 0; i < kBatched.size(); ++i) {
    Ref value;
    if (safe_ax_copy_attribute_value(element, names[i].get(), value.out()) == kSuccess)
      decode(i, value.get(), g);
  }
  return g;
}

bool is_range_role(Role r) {
  return r == Role::ScrollBar || r == Role::Slider || r == Role::ProgressBar ||
         r == Role::SpinButton;
}
bool is_window_role(Role r) { return r == Role::Window || r == Role::Dialog; }
bool is_checkable(Role r) { return r == Role::CheckBox || r == Role::RadioButton; }
bool is_focusable_role(Role r) {
  switch (r) {
    case Role::Button:
    case Role::CheckBox:
    case Role::RadioButton:
    case Role::TextField:
    case Role::TextArea:
    case Role::ComboBox:
    case Role::ListItem:
    case Role::MenuItem:
    case Role::Tab:
    case Role::Slider:
    case Role::Link:
    case Role::TreeItem:
    case Role::Switch:
    case Role::SpinButton:
      return true;
    default:
      return false;
  }
}

// A selection list decides: the element is one of its entries.
std::optional<bool> selection_decides(NativeRef parent, NativeRef element) {
  Copied selected = copy_attribute(parent, "AXSelectedChildren");
  if (selected.code != kSuccess || !selected.value) return std::nullopt;
  if (!is_array(selected.value.get())) return false;
  const sys::Index count = safe_cf_array_get_count(selected.value.get());
  for (sys::Index i = 0; i < count; ++i) {
    if (safe_cf_equal(safe_cf_array_get_value(selected.value.get(), i), element)) return true;
  }
  return false;
}

bool selected_in_ancestors(NativeRef element) {
  Copied parent = copy_attribute(element, "AXParent");
  if (parent.code != kSuccess || !parent.value) return false;
  if (auto decided = selection_decides(parent.value.get(), element)) return *decided;
  Copied grandparent = copy_attribute(parent.value.get(), "AXParent");
  if (grandparent.code != kSuccess || !grandparent.value) return false;
  return selection_decides(grandparent.value.get(), element).value_or(false);
}

json::Value coordinate(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 400> buffer;
  auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view t = pelm_base::text::trim_unicode_whitespace(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  const std::string lower = pelm_base::text::ascii_lowercase(t);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // strtod reads the checked text; it gives infinity on overflow and the
  // nearest value on underflow, as a float parse should.
  const std::string copy(t);
  const double magnitude = std::strtod(copy.c_str(), nullptr);
  return negative ? -magnitude : magnitude;
}

std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> read_string(NativeRef element, std::string_view attribute) {
  Copied copied = copy_attribute(element, attribute);
  if (copied.code != kSuccess || !is_string(copied.value.get())) return std::nullopt;
  return text_of(copied.value.get());
}

Flag read_bool(NativeRef element, std::string_view attribute) {
  Copied copied = copy_attribute(element, attribute);
  if (copied.code != kSuccess) return Flag::Unknown;
  return flag_of(copied.value.get());
}

std::optional<std::string> read_value_text(NativeRef element) {
  Copied copied = copy_attribute(element, "AXValue");
  if (copied.code != kSuccess) return std::nullopt;
  return value_text_of(copied.value.get());
}

std::optional<double> read_number(NativeRef element, std::string_view attribute) {
  Copied copied = copy_attribute(element, attribute);
  if (copied.code != kSuccess) return std::nullopt;
  return number_of(copied.value.get());
}

std::vector<std::string> copy_action_names(NativeRef element) {
  std::vector<std::string> names;
  Ref array;
  if (safe_ax_copy_action_names(element, array.out()) != kSuccess || !array) return names;
  const sys::Index count = safe_cf_array_get_count(array.get());
  for (sys::Index i = 0; i < count; ++i) {
    NativeRef name = safe_cf_array_get_value(array.get(), i);
    if (is_string(name)) names.push_back(text_of(name));
  }
  return names;
}

std::string normalize_action(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> kKnown = {
      {"AXPress", "press"},        {"AXConfirm", "press"},       {"AXRaise", "activate"},
      {"AXShowMenu", "show_menu"}, {"AXIncrement", "increment"}, {"AXDecrement", "decrement"},
  };
  if (auto it = kKnown.find(name); it != kKnown.end()) return std::string(it->second);
  std::string_view rest = name;
  if (rest.size() >= 2 && rest.substr(0, 2) == "AX") rest.remove_prefix(2);
  std::string out;
  out.reserve(rest.size() + 4);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void push_action(std::vector<std::string>& actions, std::string name) {
  for (const std::string& existing : actions) {
    if (existing == name) return;
  }
  actions.push_back(std::move(name));
}

Role map_role(std::string_view role, std::optional<std::string_view> subrole) {
  static const std::unordered_map<std::string_view, Role> kBySubrole = {
      {"AXDialog", Role::Dialog},          {"AXSwitch", Role::Switch},
      {"AXHeading", Role::Heading},        {"AXTabButton", Role::Tab},
      {"AXOutlineRow", Role::TreeItem},    {"AXSystemAlert", Role::Alert},
      {"AXApplicationAlert", Role::Alert}, {"AXLandmarkNavigation", Role::Navigation},
  };
  static const std::unordered_map<std::string_view, Role> kByRole = {
      {"AXWindow", Role::Window},
      {"AXDrawer", Role::Window},
      {"AXApplication", Role::Application},
      {"AXButton", Role::Button},
      {"AXDockItem", Role::Button},
      {"AXSortButton", Role::Button},
      {"AXCheckBox", Role::CheckBox},
      {"AXRadioButton", Role::RadioButton},
      {"AXTextField", Role::TextField},
      {"AXSecureTextField", Role::TextField},
      {"AXTextArea", Role::TextArea},
      {"AXStaticText", Role::StaticText},
      {"AXComboBox", Role::ComboBox},
      {"AXPopUpButton", Role::ComboBox},
      {"AXMenuButton", Role::ComboBox},
      {"AXList", Role::List},
      {"AXOutline", Role::List},
      {"AXMenu", Role::Menu},
      {"AXMenuItem", Role::MenuItem},
      {"AXMenuBarItem", Role::MenuItem},
      {"AXMenuBar", Role::MenuBar},
      {"AXMenuBarExtra", Role::MenuBar},
      {"AXTabGroup", Role::TabGroup},
      {"AXTable", Role::Table},
      {"AXGrid", Role::Table},
      {"AXRow", Role::TableRow},
      {"AXCell", Role::TableCell},
      {"AXToolbar", Role::Toolbar},
      {"AXScrollBar", Role::ScrollBar},
      {"AXSlider", Role::Slider},
      {"AXImage", Role::Image},
      {"AXLink", Role::Link},
      {"AXGroup", Role::Group},
      {"AXRadioGroup", Role::Group},
      {"AXScrollArea", Role::Group},
      {"AXColumn", Role::Group},
      {"AXBrowser", Role::Group},
      {"AXLayoutArea", Role::Group},
      {"AXPopover", Role::Group},
      {"AXSheet", Role::Dialog},
      {"AXDialog", Role::Dialog},
      {"AXProgressIndicator", Role::ProgressBar},
      {"AXBusyIndicator", Role::ProgressBar},
      {"AXLevelIndicator", Role::ProgressBar},
      {"AXDisclosureTriangle", Role::TreeItem},
      {"AXWebArea", Role::WebArea},
      {"AXHeading", Role::Heading},
      {"Heading", Role::Heading},
      {"AXSplitter", Role::Separator},
      {"AXSplitGroup", Role::SplitGroup},
      {"AXIncrementor", Role::SpinButton},
      {"AXHelpTag", Role::Tooltip},
      {"AXToolTip", Role::Tooltip},
      {"AXStatusBar", Role::Status},
      {"AXValueIndicator", Role::ScrollThumb},
      {"AXGrowArea", Role::ScrollThumb},
  };
  if (subrole) {
    if (auto it = kBySubrole.find(*subrole); it != kBySubrole.end()) return it->second;
    if (role == "AXButton" && *subrole == "AXDisclosureTriangle") return Role::TreeItem;
    if (role == "AXMenuButton" && *subrole == "AXSegment") return Role::Button;
  }
  if (auto it = kByRole.find(role); it != kByRole.end()) return it->second;
  return Role::Unknown;
}

quarl_core::provider::Result<ElementData> read_element(NativeRef element,
                                                       std::optional<std::uint32_t> pid,
                                                       std::uint64_t handle) {
  Gathered g = gather(element);
  ElementData record;
  const auto& text = g.text;
  const Role role =
      map_role(text[kRole].value_or(std::string()),
               text[kSubrole] ? std::optional<std::string_view>(*text[kSubrole]) : std::nullopt);
  record.role = role;

  // Raw platform attributes, texts as read.
  auto& raw = record.raw;
  raw["ax_role"] = json::Value(text[kRole].value_or(std::string()));
  if (text[kSubrole]) raw["ax_subrole"] = json::Value(*text[kSubrole]);
  if (text[kIdentifier]) raw["ax_identifier"] = json::Value(*text[kIdentifier]);
  for (std::size_t i : {kTitle, kDescription, kHelp}) {
    if (text[i]) raw[std::string(kBatched[i])] = json::Value(*text[i]);
  }
  for (std::size_t i : {kEnabled, kFocused, kSelected, kHidden, kExpanded, kModal}) {
    if (g.flag[i] != Flag::Unknown) raw[std::string(kBatched[i])] = g.flag[i] == Flag::Yes;
  }
  if (g.position)
    raw["AXPosition"] =
        json::Object{{"x", coordinate(g.position->x)}, {"y", coordinate(g.position->y)}};
  if (g.size)
    raw["AXSize"] =
        json::Object{{"width", coordinate(g.size->width)}, {"height", coordinate(g.size->height)}};
  if (g.value_number) {
    raw["AXValue"] = std::isfinite(*g.value_number) ? json::Value(*g.value_number) : json::Value(0);
  } else if (g.value_text) {
    raw["AXValue"] = json::Value(*g.value_text);
  }

  // Texts.
  std::optional<std::string> name;
  if (text[kTitle]) {
    name = text[kTitle];
  } else if (role == Role::StaticText) {
    name = g.value_text;
  } else {
    name = text[kDescription];
  }
  std::optional<std::string> description;
  if (text[kHelp]) {
    description = text[kHelp];
  } else if (text[kDescription] && !(name && *name == *text[kDescription])) {
    description = text[kDescription];
  }
  record.name = name;
  record.description = description;
  if (!is_checkable(role)) record.value = g.value_text;
  record.stable_id = text[kIdentifier];

  if (is_checkable(role)) {
    if (g.value_int) {
      record.checked = *g.value_int == 2   ? quarl_core::element::CheckState::Mixed
                       : *g.value_int == 1 ? quarl_core::element::CheckState::On
                                           : quarl_core::element::CheckState::Off;
    } else if (g.flag[kValue] != Flag::Unknown) {
      record.checked = g.flag[kValue] == Flag::Yes ? quarl_core::element::CheckState::On
                                                   : quarl_core::element::CheckState::Off;
    } else if (g.value_number) {
      record.checked = *g.value_number > 0.5 ? quarl_core::element::CheckState::On
                                             : quarl_core::element::CheckState::Off;
    } else {
      record.checked = quarl_core::element::CheckState::Off;
    }
  }

  // States.
  const bool focus_readable = g.flag[kFocused] != Flag::Unknown;
  record.focusable = focus_readable || is_focusable_role(role);
  const bool window = is_window_role(role);
  record.active = window && read_bool(element, "AXMain") == Flag::Yes;
  if (window) {
    if (g.flag[kMinimized] != Flag::Unknown) record.minimized = g.flag[kMinimized] == Flag::Yes;
    if (g.flag[kFullScreen] != Flag::Unknown) record.fullscreen = g.flag[kFullScreen] == Flag::Yes;
  }
  record.enabled = g.flag[kEnabled] != Flag::No;
  record.visible = g.flag[kHidden] != Flag::Yes;
  record.focused = g.flag[kFocused] == Flag::Yes;
  record.modal = g.flag[kModal] == Flag::Yes;
  if (g.flag[kExpanded] != Flag::Unknown) record.expanded = g.flag[kExpanded] == Flag::Yes;
  record.editable = role == Role::TextField || role == Role::TextArea;

  if (g.flag[kSelected] != Flag::Unknown) {
    record.selected = g.flag[kSelected] == Flag::Yes;
  } else if (role == Role::ListItem || role == Role::TableRow || role == Role::TableCell) {
    record.selected = selected_in_ancestors(element);
  }

  if (g.position && g.size && (g.size->width > 0 || g.size->height > 0)) {
    record.bounds =
        quarl_core::element::Rect{saturate_i32(g.position->x), saturate_i32(g.position->y),
                                  saturate_u32(g.size->width), saturate_u32(g.size->height)};
  }

  // Actions.
  const std::vector<std::string> ax_actions = copy_action_names(element);
  bool has_press = false;
  bool has_raise = false;
  for (const std::string& a : ax_actions) {
    has_press = has_press || a == "AXPress";
    has_raise = has_raise || a == "AXRaise";
    push_action(record.actions, normalize_action(a));
  }
  if (focus_readable) push_action(record.actions, "focus");
  if (role == Role::TextField || role == Role::TextArea || role == Role::Slider)
    push_action(record.actions, "set_value");
  if ((role == Role::CheckBox || role == Role::RadioButton || role == Role::Switch) && has_press)
    push_action(record.actions, "toggle");
  if (window) {
    if (has_raise) push_action(record.actions, "activate");
    auto minimize = attribute_settable(element, "AXMinimized");
    if (!minimize) return std::unexpected(std::move(minimize.error()));
    auto zoom = find_zoom_button(element, role);
    if (!zoom) return std::unexpected(std::move(zoom.error()));
    auto fullscreen = attribute_settable(element, "AXFullScreen");
    if (!fullscreen) return std::unexpected(std::move(fullscreen.error()));
    if (*minimize) push_action(record.actions, "minimize");
    if (*zoom) {
      push_action(record.actions, "maximize");
      push_action(record.actions, "restore");
    } else if (*fullscreen || *minimize) {
      push_action(record.actions, "restore");
    }
    zoom->reset();
    auto close = find_close_button(element, role);
    if (!close) return std::unexpected(std::move(close.error()));
    if (*close) {
      close->reset();
      push_action(record.actions, "close");
    }
    auto position = attribute_settable(element, "AXPosition");
    if (!position) return std::unexpected(std::move(position.error()));
    if (*position) push_action(record.actions, "move_to");
    auto size = attribute_settable(element, "AXSize");
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size) push_action(record.actions, "resize_to");
  }

  if (is_range_role(role)) {
    record.numeric_value = g.value_number;
    record.min_value = read_number(element, "AXMinValue");
    record.max_value = read_number(element, "AXMaxValue");
  }

  record.name = quarl_core::text::strip_bidi_opt(std::move(record.name));
  record.value = quarl_core::text::strip_bidi_opt(std::move(record.value));
  record.description = quarl_core::text::strip_bidi_opt(std::move(record.description));
  record.pid = pid;
  record.handle = handle;
  return record;
}

quarl_core::provider::Result<ElementData> build_element(NativeRef element,
                                                        std::optional<std::uint32_t> pid,
                                                        std::uint64_t handle) {
  if (element) return read_element(element, pid, handle);
  ElementData record;
  record.role = Role::Unknown;
  record.enabled = true;
  record.visible = true;
  record.pid = pid;
  record.handle = handle;
  return record;
}

}  // namespace quarl_macos::ax
