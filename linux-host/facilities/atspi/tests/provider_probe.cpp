// A test tool: drives the product's accessibility provider from commands on
// standard input, one a line, and answers each on standard output with one
// line, "ok ...", "none" or "error <the error's text>":
//   app PID                 the application of a process
//   window                  its first window becomes the element
//   find SELECTOR           the first match in the application becomes the element
//   all SELECTOR            every match: "ok NAME:selected|-;..."
//   read                    the element read again: "ok key=value ..."
//   minimize | maximize | restore | close | activate | expand | collapse |
//   show_menu | increment | decrement | press
//   move X Y | resize W H
//   shell                   the shell surfaces: "ok KIND:NAME;..."
//   selected AXROLE         the selected children of the application's first
//                           element of that platform role, read from the
//                           accessibility system itself: "ok NAME;..."
//   subscribe               the application's events, each as a line
//                           "event TYPE NAME" from then on
// It ends when its standard input does, after ending a subscription.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"

namespace {

using quarl_core::element::ElementData;
using quarl_core::event::EventType;
using quarl_core::role::Role;

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

const char* type_name(EventType type) {
  switch (type) {
    case EventType::FocusChanged:
      return "focus_changed";
    case EventType::ValueChanged:
      return "value_changed";
    case EventType::NameChanged:
      return "name_changed";
    case EventType::StateChanged:
      return "state_changed";
    case EventType::ElementDestroyed:
      return "element_destroyed";
    case EventType::WindowOpened:
      return "window_opened";
    case EventType::WindowClosed:
      return "window_closed";
    case EventType::WindowActivated:
      return "window_activated";
    case EventType::SelectionChanged:
      return "selection_changed";
    case EventType::MenuOpened:
      return "menu_opened";
    case EventType::MenuClosed:
      return "menu_closed";
    case EventType::TextChanged:
      return "text_changed";
    case EventType::Announcement:
      return "announcement";
  }
  return "other";
}

std::string flag(const std::optional<bool>& f) { return !f ? "-" : *f ? "1" : "0"; }

std::string describe(const ElementData& e) {
  std::ostringstream out;
  out << "role=" << quarl_core::role::to_string(e.role) << " name=" << e.name.value_or("-")
      << " minimized=" << flag(e.minimized) << " fullscreen=" << flag(e.fullscreen)
      << " expanded=" << flag(e.expanded) << " selected=" << (e.selected ? 1 : 0)
      << " value=" << e.value.value_or("-");
  if (e.bounds)
    out << " bounds=" << e.bounds->x << "," << e.bounds->y << "," << e.bounds->width << ","
        << e.bounds->height;
  out << " actions=";
  for (std::size_t i = 0; i < e.actions.size(); ++i) out << (i ? "," : "") << e.actions[i];
  return out.str();
}

namespace sys = linux_host::accessibility;

std::string text_attribute(sys::ElementRef element, std::string_view name) {
  sys::StringRef key = sys::create_string(name);
  sys::TypeRef value = nullptr;
  std::string out;
  if (sys::copy_attribute_value(element, key, &value) == sys::kSuccess && value)
    out = sys::string_text(value);
  if (value) sys::release(value);
  sys::release(key);
  return out;
}

// The names of the selected children of the first element of `role` in the
// application, searched breadth first.
std::string selected_children(std::uint32_t pid, const std::string& role) {
  std::vector<sys::ElementRef> queue = {sys::create_application(static_cast<sys::Pid>(pid))};
  std::string out;
  bool found = false;
  for (std::size_t at = 0; at < queue.size() && at < 2000 && !found; ++at) {
    sys::ElementRef element = queue[at];
    if (text_attribute(element, "AXRole") == role) {
      found = true;
      sys::StringRef key = sys::create_string("AXSelectedChildren");
      sys::TypeRef list = nullptr;
      const sys::AxError code = sys::copy_attribute_value(element, key, &list);
      sys::release(key);
      if (code != sys::kSuccess || !list) {
        out = "error " + std::to_string(code);
      } else {
        out = "ok ";
        for (sys::Index i = 0; i < sys::array_count(list); ++i)
          out += (i ? ";" : "") + text_attribute(sys::array_value(list, i), "AXTitle");
      }
      if (list) sys::release(list);
      break;
    }
    sys::StringRef key = sys::create_string("AXChildren");
    sys::TypeRef children = nullptr;
    if (sys::copy_attribute_value(element, key, &children) == sys::kSuccess && children) {
      for (sys::Index i = 0; i < sys::array_count(children); ++i)
        queue.push_back(sys::retain(sys::array_value(children, i)));
    }
    if (children) sys::release(children);
    sys::release(key);
  }
  for (sys::ElementRef e : queue) sys::release(e);
  return found ? out : "none";
}

}  // namespace

int main() {
  auto created = quarl_macos::ax::MacOSProvider::create();
  if (!created) {
    std::fprintf(stderr, "no provider: %s\n", created.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<quarl_core::provider::Provider> provider = std::move(*created);
  std::optional<ElementData> app;
  std::optional<ElementData> element;
  std::optional<quarl_core::event::Subscription> subscription;
  std::thread reader;
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    auto status = [&](const quarl_core::provider::Status& s) {
      say(s ? std::string("ok") : "error " + s.error().to_string());
    };
    if (command == "app") {
      auto a = provider->app_by_pid(static_cast<std::uint32_t>(std::stoul(rest)));
      if (!a) {
        say("error " + a.error().to_string());
        continue;
      }
      app = std::move(*a);
      say("ok");
    } else if (!app) {
      say("error no application");
    } else if (command == "window" || command == "find" || command == "all") {
      quarl_core::provider::Result<std::vector<ElementData>> found = std::vector<ElementData>{};
      if (command == "window") {
        found = provider->get_children(&*app);
        if (found)
          std::erase_if(*found, [](const ElementData& e) { return e.role != Role::Window; });
      } else {
        auto group = quarl_core::selector::SelectorGroup::parse(rest);
        if (!group) {
          say("error " + group.error().to_string());
          continue;
        }
        found = provider->find_elements_group(*app, *group, std::nullopt, 30);
      }
      if (!found) {
        say("error " + found.error().to_string());
      } else if (found->empty()) {
        say("none");
      } else if (command == "all") {
        std::string out = "ok ";
        for (std::size_t i = 0; i < found->size(); ++i)
          out += (i ? ";" : "") + (*found)[i].name.value_or("-") + ":" +
                 ((*found)[i].selected ? "selected" : "-");
        say(out);
      } else {
        element = found->front();
        say("ok " + describe(*element));
      }
    } else if (command == "shell") {
      auto surfaces = provider->list_shell_surfaces();
      if (!surfaces) {
        say("error " + surfaces.error().to_string());
        continue;
      }
      std::string out = "ok ";
      for (std::size_t i = 0; i < surfaces->size(); ++i)
        out += std::string(i ? ";" : "") +
               std::string(quarl_core::shell::to_string((*surfaces)[i].first)) + ":" +
               (*surfaces)[i].second.name.value_or("-");
      say(out);
    } else if (command == "selected") {
      say(selected_children(app->pid.value_or(0), rest));
    } else if (command == "subscribe") {
      auto s = provider->subscribe(*app);
      if (!s) {
        say("error " + s.error().to_string());
        continue;
      }
      subscription.emplace(std::move(*s));
      reader = std::thread([&events = subscription->events()] {
        for (;;) {
          auto event = events.recv();
          if (!event) return;
          const std::string name =
              event->target && event->target->name ? *event->target->name : std::string("-");
          say(std::string("event ") + type_name(event->kind.type) + " " + name);
        }
      });
      say("ok");
    } else if (!element) {
      say("error no element");
    } else if (command == "read") {
      auto fresh = provider->refresh_element(*element);
      say(fresh ? "ok " + describe(*fresh) : "error " + fresh.error().to_string());
    } else if (command == "move" || command == "resize") {
      long a = 0, b = 0;
      std::istringstream(rest) >> a >> b;
      status(command == "move" ? provider->move_to(*element, static_cast<std::int32_t>(a),
                                                   static_cast<std::int32_t>(b))
                               : provider->resize_to(*element, static_cast<std::uint32_t>(a),
                                                     static_cast<std::uint32_t>(b)));
    } else {
      // Every other command is an action of the element, by its name.
      status(provider->perform_action(*element, command));
    }
  }
  if (subscription) {
    subscription->unsubscribe();
    if (reader.joinable()) reader.join();
  }
  say("stopped");
  return 0;
}
