#include "pelm-service/src/mode/service_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"

namespace pelm_service::mode {

namespace {

// The machine configuration's path (the same as
// config::ServiceConfig::install_path).
std::filesystem::path machine_path() {
  return pelm_base::paths::system(pelm_base::paths::kMachineConfig);
}

// The path's components: repeated separators and "." components drop out,
// ".." stays a component of its own (what it names depends on symbolic
// links, which the comparison does not resolve); an absolute path starts
// with "/".
std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  const bool absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (absolute) parts.insert(parts.begin(), "/");
  return parts;
}

}  // namespace

Identity Identity::current() { return Identity{::geteuid()}; }

bool is_machine_path(const std::filesystem::path& path) {
  return components(path) == components(machine_path());
}

std::string_view ServiceMode::name() const { return value_ == Machine ? "machine" : "user"; }

std::expected<ServiceMode, ModeError> ServiceMode::detect(const std::filesystem::path& path) {
  return detect(path, Identity::current());
}

std::expected<ServiceMode, ModeError> ServiceMode::detect(const std::filesystem::path& path,
                                                          const Identity& identity) {
  const bool machine = is_machine_path(path);
  if (identity.euid != 0) {
    if (machine) return std::unexpected(ModeError(std::string(kMachineRefusal)));
    return User;
  }
  // Root: a configuration in a directory that someone else owns is a
  // per-user one, which a privileged process must not run.
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid != 0) {
      return std::unexpected(ModeError(std::string(kUserRefusal)));
    }
  }
  return Machine;
}

ServiceMode ServiceMode::for_configuration(const std::filesystem::path& path) {
  return for_configuration(path, Identity::current());
}

ServiceMode ServiceMode::for_configuration(const std::filesystem::path& path,
                                           const Identity& identity) {
  if (identity.euid != 0 && !is_machine_path(path)) return User;
  return Machine;
}

}  // namespace pelm_service::mode
