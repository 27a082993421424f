// A test tool: subscribes through the product provider to the events of the
// application whose pid it is given, and writes each event as one line
// ("event TYPE NAME") on standard output; "subscribed" once the
// subscription stands. When its standard input ends it unsubscribes and
// writes "stopped" after the subscription's threads have ended.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"

namespace {

using quarl_core::event::EventType;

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
    case EventType::TextChanged:
      return "text_changed";
    case EventType::WindowOpened:
      return "window_opened";
    case EventType::WindowClosed:
      return "window_closed";
    case EventType::WindowActivated:
      return "window_activated";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: event_probe PID\n", stderr);
    return 2;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  auto provider = quarl_macos::ax::MacOSProvider::create();
  if (!provider) {
    std::fprintf(stderr, "no provider: %s\n", provider.error().to_string().c_str());
    return 1;
  }
  auto app = (*provider)->app_by_pid(pid);
  if (!app) {
    std::fprintf(stderr, "no application: %s\n", app.error().to_string().c_str());
    return 1;
  }
  auto subscription = (*provider)->subscribe(*app);
  if (!subscription) {
    std::fprintf(stderr, "no subscription: %s\n", subscription.error().to_string().c_str());
    return 1;
  }
  std::printf("subscribed\n");
  std::fflush(stdout);
  std::thread reader([&] {
    for (;;) {
      auto event = subscription->events().recv();
      if (!event) return;  // the subscription ended
      const std::string name =
          event->target && event->target->name ? *event->target->name : std::string("-");
      std::printf("event %s %s\n", type_name(event->kind.type), name.c_str());
      std::fflush(stdout);
    }
  });
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  subscription->unsubscribe();
  reader.join();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
