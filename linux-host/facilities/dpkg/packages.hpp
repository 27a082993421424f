// The packages that dpkg installed, from its database (/var/lib/dpkg/status
// and the file lists in /var/lib/dpkg/info), and the package that owns a
// file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "linux-host/facilities/proc_sys/system_files.hpp"

namespace linux_host::dpkg {

struct Package {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> architecture;
  std::optional<system_files::Time> installed;  // the time of its file list
};

// The installed packages and the owner of each file that the caller picked
// from their file lists.
struct PackageIndex {
  std::map<std::string, Package> packages;    // by name and by name:arch
  std::map<std::string, std::string> owners;  // file path to package key
  const Package* owner_of(const std::string& path) const;
};

// The installed packages of a status file's text (dpkg's status, its
// paragraphs one package each), by name and by name:arch.
std::map<std::string, Package> installed_packages(std::string_view status);

// Reads the database; `wanted` picks the file paths whose owners are kept.
// An unreadable database gives an empty index.
PackageIndex read_packages(const std::function<bool(std::string_view)>& wanted);

// The machine architecture of a dpkg architecture name ("amd64" is
// "x86_64", "arm64", "i386" is "x86", "all" is "universal"; others as
// they are).
std::optional<std::string> machine_architecture(const std::optional<std::string>& dpkg);

}  // namespace linux_host::dpkg
