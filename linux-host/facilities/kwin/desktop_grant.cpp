#include "linux-host/facilities/kwin/desktop_grant.hpp"

#include <unistd.h>

#include <cstdlib>

#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "linux-host/facilities/xdg/key_file.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::kwin {

namespace fs = std::filesystem;

namespace {

// Desktop entries are small; a larger file is no entry of ours.
constexpr std::size_t kEntryLimit = 64u << 10;

// The names of the list as KWin reads it: separated by commas (a KDE
// configuration list), spaces around them ignored. The semicolons of the
// desktop-entry specification's lists do not separate there: KWin takes
// "a;b" for one name.
bool lists(std::string_view list, std::string_view name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == name) return true;
    start = end + 1;
  }
  return false;
}

std::string interfaces_line() {
  return "X-KDE-Wayland-Interfaces=" + std::string(kFakeInputInterface) + "," +
         std::string(kScreencastInterface);
}

std::string joined(const std::vector<fs::path>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ", ";
    out += (f / "applications").string();
  }
  return out;
}

}  // namespace

std::string package_executable() {
  return std::string(pelm_base::paths::kInstallDir) + "/ZedeVIV.app/Contents/MacOS/zedeviv";
}

Grant read_grant(std::string_view entry_text) {
  Grant out;
  const xdg::KeyGroup g = xdg::group(entry_text, "Desktop Entry");
  if (const auto exec = xdg::key_of(g, "Exec")) {
    if (auto program = xdg::program_of(*exec, false)) out.exec = std::move(*program);
  }
  if (const auto list = xdg::key_of(g, "X-KDE-Wayland-Interfaces")) {
    out.screencast = lists(*list, kScreencastInterface);
    out.fake_input = lists(*list, kFakeInputInterface);
  }
  return out;
}

std::vector<fs::path> data_folders() {
  std::vector<fs::path> out;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view list =
      dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    // Relative folders count for nothing.
    if (!item.empty() && item.front() == '/') out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::string grant_problem(const std::string& executable, const std::vector<fs::path>& folders) {
  // The entries that name the executable, and the package's entry (which
  // may name another).
  std::string stale;
  for (const auto& folder : folders) {
    const fs::path apps = folder / "applications";
    for (const std::string& name : system_files::list_names(apps)) {
      if (!name.ends_with(".desktop")) continue;
      const fs::path path = apps / name;
      const auto text = system_files::read_regular(path, kEntryLimit, true);
      if (!text) continue;
      const Grant g = read_grant(*text);
      if (g.grants(executable)) return "";
      const bool ours = path == fs::path(kPackageEntry) || g.exec == executable;
      if (ours && stale.empty()) {
        const std::string granted = g.screencast && g.fake_input ? "both interfaces"
                                    : g.screencast ? std::string(kScreencastInterface) + " alone"
                                    : g.fake_input ? std::string(kFakeInputInterface) + " alone"
                                                   : "neither interface";
        stale = "the desktop entry " + path.string() + " is stale: it grants " + granted + " to " +
                (g.exec.empty() ? std::string("no executable") : g.exec);
      }
    }
  }
  std::string what = stale.empty() ? "the desktop entry that grants them to " + executable +
                                         " is missing (none in " + joined(folders) + ")"
                                   : stale + ", where " + executable + " needs both";
  if (executable == package_executable()) {
    what += "; run `sudo apt-get install --reinstall zedeviv` to put " +
            std::string(kPackageEntry) + " back, then connect again";
  } else {
    what += "; this agent runs from " + executable + ", not the package's " + package_executable() +
            ": a desktop entry in /usr/local/share/applications with Exec=" + executable +
            ", NoDisplay=true and " + interfaces_line() + " grants it";
  }
  return what;
}

std::string own_grant_problem() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "this agent's executable cannot be read from /proc/self/exe";
  return grant_problem(exe.string(), data_folders());
}

}  // namespace linux_host::kwin
