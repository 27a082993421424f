#include "linux-host/facilities/wayland/mutter_selection.hpp"

#include <cstring>
#include <string>

namespace linux_host::wayland {

SelectionOwner read_selection_owner(sd_bus_message* m) {
  SelectionOwner out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    const std::string k = key != nullptr ? key : "";
    const char* contents = nullptr;
    if (k == "mime-types" && sd_bus_message_peek_type(m, nullptr, &contents) > 0 &&
        contents != nullptr &&
        (std::strcmp(contents, "as") == 0 || std::strcmp(contents, "(as)") == 0) &&
        sd_bus_message_enter_container(m, 'v', contents) > 0) {
      // mutter sends the list wrapped in a struct, "(as)".
      const bool wrapped = contents[0] == '(';
      if (!wrapped || sd_bus_message_enter_container(m, 'r', "as") > 0) {
        if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
          const char* s = nullptr;
          while (sd_bus_message_read(m, "s", &s) > 0) out.mime_types.emplace_back(s);
          sd_bus_message_exit_container(m);
        }
        if (wrapped) sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else if (k == "session-is-owner" && sd_bus_message_enter_container(m, 'v', "b") > 0) {
      int b = 0;
      sd_bus_message_read(m, "b", &b);
      out.ours = b != 0;
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

}  // namespace linux_host::wayland
