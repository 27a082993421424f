// The applications of the desktop's menus: desktop entries of type
// Application in the application folders, with the dpkg package that
// installed each (linux-host/facilities/dpkg).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "linux-host/facilities/dpkg/packages.hpp"
#include "linux-host/facilities/proc_sys/system_files.hpp"

namespace linux_host::xdg {

struct ApplicationFolder {
  std::filesystem::path path;
  bool user = false;  // an account's own folder
};

// /usr/local/share/applications, /usr/share/applications, then each
// account's ~/.local/share/applications (from the password file).
std::vector<ApplicationFolder> application_folders();

struct DesktopApplication {
  std::optional<std::string> name;  // Name, else the file id
  std::string file_id;              // the entry's file name without ".desktop"
  // The program (TryExec, else Exec, found in the program folders), else
  // the entry's own path, as the machine names it.
  std::string location;
  std::optional<dpkg::Package> package;       // the package that installed the entry
  std::optional<system_files::Time> created;  // the entry's birth time, without a package
  bool user = false;                          // from an account's own folder
  std::optional<std::string> username;        // that account
};

// Entries that are neither hidden nor kept out of menus, folder by folder,
// each folder's entries in name order.
std::vector<DesktopApplication> applications();

}  // namespace linux_host::xdg
