#include "linux-host/facilities/systemd/units.hpp"

#include <algorithm>
#include <map>

#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "linux-host/facilities/xdg/key_file.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::systemd {

namespace fs = std::filesystem;
using system_files::list_names;

std::vector<UnitFolder> unit_folders() {
  namespace paths = pelm_base::paths;
  // In systemd's order of precedence: a unit in /etc hides one of the same
  // name in /lib.
  std::vector<UnitFolder> out{{paths::system("/etc/systemd/system"), false},
                              {paths::system("/run/systemd/system"), false},
                              {paths::system("/usr/local/lib/systemd/system"), false},
                              {paths::system("/lib/systemd/system"), false},
                              {paths::system("/usr/lib/systemd/system"), false}};
  for (const auto& a : system_files::accounts()) {
    out.push_back({paths::system(a.home + "/.config/systemd/user"), true});
  }
  out.push_back({paths::system("/etc/systemd/user"), true});
  out.push_back({paths::system("/usr/lib/systemd/user"), true});
  return out;
}

std::vector<ServiceUnit> service_units() {
  const auto folders = unit_folders();
  // Enabled units: links in the .wants and .requires folders of the
  // configuration folders. Masked units: links to /dev/null.
  std::map<std::string, bool> enabled;
  std::map<std::string, bool> masked;
  for (const auto& folder : folders) {
    for (const auto& entry : list_names(folder.path)) {
      const fs::path p = folder.path / entry;
      std::error_code ec;
      if (entry.ends_with(".wants") || entry.ends_with(".requires")) {
        for (const auto& link : list_names(p)) enabled[link] = true;
        continue;
      }
      if (fs::is_symlink(p, ec) && fs::read_symlink(p, ec) == "/dev/null") masked[entry] = true;
    }
  }
  std::vector<ServiceUnit> out;
  std::map<std::string, bool> seen;
  for (const auto& folder : folders) {
    auto names = list_names(folder.path);
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
      if (!pelm_base::text::is_valid_utf8(entry) || !entry.ends_with(".service")) continue;
      if (entry.find('@') != std::string::npos) continue;  // a template, no service itself
      const fs::path file = folder.path / entry;
      std::error_code ec;
      // Aliases and links to units elsewhere are listed where they are.
      if (fs::is_symlink(file, ec)) continue;
      if (seen.contains(entry)) continue;
      const auto content = system_files::read_small(file, 1u << 20);
      if (!content) continue;
      seen[entry] = true;
      ServiceUnit s;
      s.name = entry;
      const auto unit = xdg::group(*content, "Unit");
      const auto service = xdg::group(*content, "Service");
      s.description = xdg::key_of(unit, "Description");
      if (auto exec = xdg::key_of(service, "ExecStart")) s.program = xdg::program_of(*exec, true);
      s.user = xdg::key_of(service, "User");
      const bool installable = content->find("[Install]") != std::string::npos;
      if (masked.contains(entry)) {
        s.start = ServiceUnit::Start::Masked;
      } else if (enabled.contains(entry)) {
        s.start = ServiceUnit::Start::Enabled;
      } else if (installable) {
        s.start = ServiceUnit::Start::Installable;
      } else {
        s.start = ServiceUnit::Start::Static;
      }
      s.user_unit = folder.user;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace linux_host::systemd
