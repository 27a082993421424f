#include "linux-host/facilities/dpkg/packages.hpp"

#include <filesystem>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::dpkg {

namespace fs = std::filesystem;
namespace text = pelm_base::text;
using system_files::lines_of;
using system_files::read_small;

const Package* PackageIndex::owner_of(const std::string& path) const {
  auto o = owners.find(path);
  if (o == owners.end()) return nullptr;
  auto p = packages.find(o->second);
  return p == packages.end() ? nullptr : &p->second;
}

std::map<std::string, Package> installed_packages(std::string_view status) {
  std::map<std::string, Package> packages;
  Package current;
  bool installed = false;
  const auto finish = [&] {
    if (installed && !current.name.empty()) {
      packages[current.name] = current;
      if (current.architecture) packages[current.name + ":" + *current.architecture] = current;
    }
    current = Package{};
    installed = false;
  };
  for (std::string_view line : lines_of(status)) {
    if (text::trim_ascii_whitespace(line).empty()) {
      finish();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a continuation line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string value(text::trim_ascii_whitespace(line.substr(colon + 1)));
    if (!text::is_valid_utf8(value)) continue;
    if (key == "Package") current.name = value;
    if (key == "Version") current.version = value;
    if (key == "Architecture") current.architecture = value;
    if (key == "Status") installed = value.ends_with(" installed");
  }
  finish();
  return packages;
}

PackageIndex read_packages(const std::function<bool(std::string_view)>& wanted) {
  namespace paths = pelm_base::paths;
  PackageIndex index;
  const auto status = read_small(paths::system("/var/lib/dpkg/status"), 256u << 20);
  if (!status) return index;
  index.packages = installed_packages(*status);
  const fs::path info = paths::system("/var/lib/dpkg/info");
  for (const auto& entry : system_files::list_names(info)) {
    if (!entry.ends_with(".list")) continue;
    const std::string key = entry.substr(0, entry.size() - 5);
    auto pkg = index.packages.find(key);
    if (pkg == index.packages.end()) continue;
    const auto list = read_small(info / entry, 64u << 20);
    if (!list) continue;
    pkg->second.installed = system_files::modified_time(info / entry);
    if (auto base = index.packages.find(pkg->second.name); base != index.packages.end()) {
      base->second.installed = pkg->second.installed;
    }
    for (std::string_view line : lines_of(*list)) {
      if (wanted(line)) index.owners.emplace(std::string(line), key);
    }
  }
  return index;
}

std::optional<std::string> machine_architecture(const std::optional<std::string>& dpkg) {
  if (!dpkg) return std::nullopt;
  if (*dpkg == "amd64") return "x86_64";
  if (*dpkg == "arm64") return "arm64";
  if (*dpkg == "i386") return "x86";
  if (*dpkg == "all") return "universal";
  return *dpkg;
}

}  // namespace linux_host::dpkg
