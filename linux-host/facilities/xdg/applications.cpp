#include "linux-host/facilities/xdg/applications.hpp"

#include <algorithm>
#include <map>

#include "linux-host/facilities/xdg/key_file.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::xdg {

namespace fs = std::filesystem;
namespace paths = pelm_base::paths;
namespace text = pelm_base::text;

namespace {

// The file name up to its last dot; a name whose only dot is its first
// character is taken whole.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// An application's program as an absolute path: as written, or found in the
// usual program folders.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (program[0] == '/') return program;
    return std::nullopt;
  }
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/games", "/usr/sbin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (system_files::exists_following(paths::system(path))) return path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ApplicationFolder> application_folders() {
  std::vector<ApplicationFolder> out{{paths::system("/usr/local/share/applications"), false},
                                     {paths::system("/usr/share/applications"), false}};
  for (const auto& a : system_files::accounts()) {
    out.push_back({paths::system(a.home + "/.local/share/applications"), true});
  }
  return out;
}

std::vector<DesktopApplication> applications() {
  const std::string test_root = paths::test_root().string();
  const auto logical = [&](const fs::path& p) {
    // The path as the machine names it (without a test root).
    std::string path = p.string();
    if (!test_root.empty() && path.rfind(test_root, 0) == 0) path.erase(0, test_root.size());
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    return path;
  };
  const dpkg::PackageIndex index =
      dpkg::read_packages([](std::string_view line) { return line.ends_with(".desktop"); });
  std::map<std::string, std::string> owner_names;
  for (const auto& a : system_files::accounts()) owner_names[a.home] = a.name;
  std::vector<DesktopApplication> apps;
  for (const auto& folder : application_folders()) {
    std::optional<std::string> username;
    if (folder.user) {
      const std::string home = logical(folder.path.parent_path().parent_path().parent_path());
      if (auto it = owner_names.find(home); it != owner_names.end()) username = it->second;
    }
    auto names = system_files::list_names(folder.path);
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
      if (!text::is_valid_utf8(entry) || !entry.ends_with(".desktop")) continue;
      const fs::path file = folder.path / entry;
      const auto content = system_files::read_small(file, 1u << 20);
      if (!content) continue;
      const auto g = group(*content, "Desktop Entry");
      if (key_of(g, "Type") != std::optional<std::string>("Application")) continue;
      if (key_of(g, "Hidden") == std::optional<std::string>("true") ||
          key_of(g, "NoDisplay") == std::optional<std::string>("true")) {
        continue;
      }
      DesktopApplication app;
      app.name = key_of(g, "Name");
      if (!app.name) app.name = std::string(stem_of(entry));
      app.file_id = std::string(stem_of(entry));
      const std::string entry_path = logical(file);
      std::optional<std::string> program;
      if (auto exec = key_of(g, "TryExec")) program = program_of(*exec, false);
      if (!program) {
        if (auto exec = key_of(g, "Exec")) program = program_of(*exec, false);
      }
      const std::optional<std::string> resolved =
          program ? resolve_program(*program) : std::nullopt;
      app.location = resolved ? *resolved : entry_path;
      if (const dpkg::Package* pkg = index.owner_of(entry_path)) {
        app.package = *pkg;
      } else {
        app.created = system_files::birth_time(file);
      }
      app.user = folder.user;
      app.username = username;
      apps.push_back(std::move(app));
    }
  }
  return apps;
}

}  // namespace linux_host::xdg
