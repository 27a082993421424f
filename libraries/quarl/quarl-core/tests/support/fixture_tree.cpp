#include "libraries/quarl/quarl-core/tests/support/fixture_tree.hpp"

#include <string>

namespace quarl_core::test_support {
namespace {

element::ElementData make(role::Role role, std::string name, std::string ax_role) {
  element::ElementData r;
  r.role = role;
  r.name = std::move(name);
  r.enabled = true;
  r.visible = true;
  r.pid = 100;
  r.raw.emplace("ax_role", pelm_base::json::Value(ax_role));
  return r;
}

}  // namespace

FixtureTree build_fixture_tree(MemoryProvider& p, std::size_t windows, std::size_t items) {
  FixtureTree out;
  out.app = p.add(0, make(role::Role::Application, "Files", "AXApplication"));
  std::size_t count = 1;
  for (std::size_t w = 0; w < windows; ++w) {
    auto win = make(role::Role::Window, "Window " + std::to_string(w + 1), "AXWindow");
    win.bounds = element::Rect{static_cast<std::int32_t>(w * 10) - 5, 20, 800, 600};
    win.minimized = false;
    const auto wh = p.add(out.app, win);
    const auto tb = p.add(wh, make(role::Role::Toolbar, "Toolbar", "AXToolbar"));
    for (const char* name : {"Back", "Forward", "Share"}) {
      p.add(tb, make(role::Role::Button, name, "AXButton"));
    }
    const auto list = p.add(wh, make(role::Role::List, "Documents", "AXList"));
    count += 6;
    for (std::size_t i = 0; i < items; ++i) {
      auto item = make(role::Role::ListItem, "", "AXRow");
      item.name.reset();
      item.selected = (i % 7) == 0;
      const auto ih = p.add(list, item);
      p.add(ih, make(role::Role::StaticText, "Item " + std::to_string(i + 1), "AXStaticText"));
      auto check = make(role::Role::CheckBox, "Done", "AXCheckBox");
      check.checked = (i % 2) == 0 ? element::CheckState::On : element::CheckState::Off;
      p.add(ih, check);
      count += 3;
    }
    const auto form = p.add(wh, make(role::Role::Group, "Form", "AXGroup"));
    auto field = make(role::Role::TextField, "File name", "AXTextField");
    field.value = "Untitled " + std::to_string(w + 1);
    field.editable = true;
    p.add(form, field);
    p.add(form, make(role::Role::Button, "Save", "AXButton"));
    count += 3;
  }
  out.elements = count;
  return out;
}

}  // namespace quarl_core::test_support
