// Controls over AT-SPI beyond a press: expanding and collapsing, the
// context menu, stepping a value, an application's menu bar and the
// selected children of a container.
#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

namespace {

// The protocol's names of actions that expand and collapse: one that does
// both, then one for each way.
constexpr std::array<std::string_view, 2> kToggleExpansion = {"expand or contract", "toggle"};

std::optional<std::int32_t> index_of(const ActionNames& names, std::string_view wanted) {
  auto it = std::find(names.names.begin(), names.names.end(), wanted);
  if (it == names.names.end()) return std::nullopt;
  return static_cast<std::int32_t>(it - names.names.begin());
}

// The first of `wanted` that the accessible offers.
template <class Names>
std::optional<std::int32_t> first_of(const ActionNames& names, const Names& wanted) {
  for (std::string_view w : wanted) {
    if (auto i = index_of(names, w)) return i;
  }
  return std::nullopt;
}

std::optional<std::int32_t> expansion_action(const ActionNames& names, bool expand) {
  if (auto i = first_of(names, kToggleExpansion)) return i;
  if (auto i = index_of(names, expand ? "expand" : "collapse")) return i;
  // An expander whose press opens and closes it.
  return first_of(names, kPressNames);
}

AxError do_action(const LiveElement& e, std::int32_t index) {
  Message reply;
  return bool_reply(
      call_on(e, kAction, "DoAction", reply,
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); }),
      reply);
}

bool expanded_now(const LiveElement& e) {
  Reader fresh(e);
  return fresh.has_state(kExpanded);
}

}  // namespace

bool expanded_settable(Reader& r) {
  if (!r.has_state(kExpandable) || !r.has_interface(kAction)) return false;
  const ActionNames names = action_names(r.element());
  return names.code == kSuccess && expansion_action(names, true).has_value();
}

AxError set_expanded(Reader& r, bool expanded) {
  if (!r.has_state(kExpandable)) return kAttributeUnsupported;
  const LiveElement& e = r.element();
  if (expanded_now(e) == expanded) return kSuccess;
  const ActionNames names = action_names(e);
  if (names.code != kSuccess) return names.code;
  auto index = expansion_action(names, expanded);
  if (!index) return kAttributeUnsupported;
  if (AxError code = do_action(e, *index); code != kSuccess) return code;
  // The toolkit says so a moment later; an action that did not change it
  // did not expand.
  const auto deadline = Clock::now() + 1s;
  for (;;) {
    if (expanded_now(e) == expanded) return kSuccess;
    if (Clock::now() >= deadline) return kCannotComplete;
    std::this_thread::sleep_for(20ms);
  }
}

AxError show_menu(Reader& r, const ActionNames& names) {
  if (names.code == kSuccess) {
    if (auto i = first_of(names, kShowMenuNames)) return do_action(r.element(), *i);
  }
  // Otherwise the context-menu key, with the focus on the element.
  if (!r.has_state(kFocusable) || !r.has_interface(kComponent)) return kActionUnsupported;
  const LiveElement& e = r.element();
  Message reply;
  if (AxError code = bool_reply(call_on(e, kComponent, "GrabFocus", reply, kNoArguments), reply);
      code != kSuccess)
    return code;
  const auto deadline = Clock::now() + 1s;
  while (!Reader(e).has_state(kFocused)) {
    if (Clock::now() >= deadline) return kCannotComplete;
    std::this_thread::sleep_for(20ms);
  }
  return x_press_menu_key() ? kSuccess : kCannotComplete;
}

bool steps_value(Reader& r) {
  const std::string_view role = r.ax_role();
  return (role == "AXSlider" || role == "AXScrollBar" || role == "AXIncrementor") &&
         r.has_interface(kValue);
}

AxError step_value(Reader& r, const ActionNames& names, bool up) {
  if (names.code == kSuccess) {
    if (auto i = index_of(names, up ? "increment" : "decrement")) return do_action(r.element(), *i);
  }
  if (!steps_value(r)) return kActionUnsupported;
  double current = 0, low = 0, high = 0, step = 0;
  for (auto [name, out] :
       {std::pair{"CurrentValue", &current}, std::pair{"MinimumValue", &low},
        std::pair{"MaximumValue", &high}, std::pair{"MinimumIncrement", &step}}) {
    if (AxError code = r.value_property(name, *out); code != kSuccess) return code;
  }
  // One step of the control's own increment; a control without one moves
  // by a tenth of its range, or by one.
  if (!(step > 0)) step = high > low ? (high - low) / 10 : 1;
  double next = up ? current + step : current - step;
  // A control that gives no range (both ends alike) is not held to one.
  if (high > low) next = std::clamp(next, low, high);
  Message reply;
  return call_on(r.element(), kProperties, "Set", reply, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ssv", kValue, "CurrentValue", "d", next);
  });
}

AxError menu_bar_of(Reader& application, TypeRef* out) {
  // The menu bar sits in a window, a few levels down; the active window's
  // is the one that counts, then the others in order. The walk is bounded
  // so that a large window costs a bounded number of calls.
  constexpr std::size_t kMaxDepth = 4;
  constexpr std::size_t kMaxNodes = 400;
  std::vector<Ref2> windows;
  if (AxError code = application.children(windows); code != kSuccess) return code;
  const Pid pid = application.element().pid.load();
  std::stable_partition(windows.begin(), windows.end(), [&](const Ref2& w) {
    LiveElement window(Kind::Accessible, w.bus, w.path, pid);
    return Reader(window).has_state(kActive);
  });
  std::size_t visited = 0;
  for (const Ref2& w : windows) {
    std::vector<std::pair<Ref2, std::size_t>> level = {{w, 0}};
    for (std::size_t at = 0; at < level.size() && visited < kMaxNodes; ++at, ++visited) {
      const auto [ref, depth] = level[at];
      if (is_null_reference(ref)) continue;
      LiveElement node(Kind::Accessible, ref.bus, ref.path, pid);
      Reader reader(node);
      std::string role;
      if (reader.role_name(role) != kSuccess) continue;
      if (role == "menu bar") {
        *out = make_element(ref, pid);
        return kSuccess;
      }
      if (depth >= kMaxDepth) continue;
      std::vector<Ref2> children;
      if (reader.children(children) != kSuccess) continue;
      for (const Ref2& child : children) level.emplace_back(child, depth + 1);
    }
  }
  return kNoValue;
}

AxError selected_children(Reader& r, TypeRef* out) {
  if (!r.has_interface(kSelection)) return kAttributeUnsupported;
  const LiveElement& e = r.element();
  Message count_reply;
  if (AxError code = get_property(e, kSelection, "NSelectedChildren", count_reply);
      code != kSuccess)
    return code;
  const auto answered = answers::read_int_property(count_reply.m);
  if (!answered) return kFailure;
  const std::int32_t count = *answered;
  auto* array = new ArrayObject;
  for (std::int32_t i = 0; i < count && i < 1024; ++i) {
    Message reply;
    AxError code = call_on(e, kSelection, "GetSelectedChild", reply,
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); });
    Ref2 child;
    if (code != kSuccess || !read_reference(reply.m, child)) {
      release_ref(array);
      return code != kSuccess ? code : kFailure;
    }
    if (!is_null_reference(child)) array->items.push_back(make_element(child, e.pid.load()));
  }
  *out = array;
  return kSuccess;
}

}  // namespace linux_host::accessibility::live::internal
