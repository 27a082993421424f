// KWin's grant of its restricted protocols: KWin offers its screen cast
// (zkde_screencast_unstable_v1) and fake input (org_kde_kwin_fake_input)
// only to a client whose executable is the Exec of a desktop entry, in the
// `applications` folder of a data folder, that lists them in
// X-KDE-Wayland-Interfaces. The package installs such an entry for the
// executable the agents run from (kPackageEntry); this says, when KWin
// withholds them, whether an entry grants them to this process's
// executable, and if not, what is wrong and what to run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace linux_host::kwin {

// The interfaces remote control needs, as an entry lists them.
inline constexpr std::string_view kScreencastInterface = "zkde_screencast_unstable_v1";
inline constexpr std::string_view kFakeInputInterface = "org_kde_kwin_fake_input";
// The package's entry, and the executable it names: the bundle that the
// machine service runs, and launches the agents from, in the place its
// installation (and every self-update) keeps it.
inline constexpr std::string_view kPackageEntry = "/usr/share/applications/zedeviv-kwin.desktop";
std::string package_executable();

// What one desktop entry grants.
struct Grant {
  std::string exec;  // the program of its Exec line; empty without one
  bool screencast = false;
  bool fake_input = false;
  bool grants(std::string_view executable) const {
    return screencast && fake_input && !exec.empty() && exec == executable;
  }
};
// Read from an entry's text (its [Desktop Entry] group), the list of interfaces as KWin reads it:
// separated by commas.
Grant read_grant(std::string_view entry_text);

// The data folders KWin looks through, as this process's environment names
// them: XDG_DATA_DIRS, else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> data_folders();

// Empty when a desktop entry of the folders grants both interfaces to
// `executable`; else why none does (the entry missing or stale) and what
// to run.
std::string grant_problem(const std::string& executable,
                          const std::vector<std::filesystem::path>& folders);
// The same for this process's own executable.
std::string own_grant_problem();

}  // namespace linux_host::kwin
