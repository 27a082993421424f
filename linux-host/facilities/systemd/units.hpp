// The services of systemd's unit files: the unit folders in systemd's order
// of precedence, which units are enabled (linked from a .wants or .requires
// folder) or masked (linked to /dev/null), and what each service unit runs.
// The unit files are read; systemd itself is not asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linux_host::systemd {

struct UnitFolder {
  std::filesystem::path path;
  bool user = false;  // a folder of user units
};

// /etc, /run, /usr/local/lib, /lib, /usr/lib (systemd/system), then each
// account's ~/.config/systemd/user, /etc/systemd/user, /usr/lib/systemd/user.
std::vector<UnitFolder> unit_folders();

struct ServiceUnit {
  enum class Start {
    Masked,       // linked to /dev/null
    Enabled,      // wanted or required by another unit
    Installable,  // has an [Install] section, not enabled
    Static,       // started by another unit or on activation
  };
  std::string name;                        // "ssh.service"
  std::optional<std::string> description;  // [Unit] Description
  std::optional<std::string> program;      // the program of [Service] ExecStart
  std::optional<std::string> user;         // [Service] User
  Start start = Start::Static;
  bool user_unit = false;
};

// One service per unit name (templates and links left out), the first in
// precedence order; each folder's units in name order.
std::vector<ServiceUnit> service_units();

}  // namespace linux_host::systemd
