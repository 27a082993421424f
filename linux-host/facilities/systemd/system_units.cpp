#include "linux-host/facilities/systemd/system_units.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::systemd {

namespace paths = pelm_base::paths;
namespace process = pelm_base::process;

bool host_init_is_systemd() {
  struct stat st {};
  return ::lstat(paths::system(kRuntimeDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string unit_argument(std::string_view arg) {
  std::string doubled;
  for (char c : arg) {
    if (c == '%' || c == '$') doubled.push_back(c);
    doubled.push_back(c);
  }
  bool plain = !doubled.empty();
  for (char c : doubled) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/._-+:=,@%$").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return doubled;
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::filesystem::path unit_file(std::string_view name) {
  return paths::system(std::string(kSystemUnitDir) + "/" + std::string(name));
}

std::filesystem::path vendor_unit_file(std::string_view name) {
  return paths::system(std::string(kVendorUnitDir) + "/" + std::string(name));
}

std::expected<void, pelm_base::error::OsError> write_unit_file(std::string_view name,
                                                               std::string_view body, mode_t mode) {
  const std::filesystem::path unit = unit_file(name);
  if (auto made = pelm_base::fs::create_directories(unit.parent_path(), 0755); !made) {
    return std::unexpected(made.error());
  }
  pelm_base::fs::AtomicWriteOptions options;
  options.mode = mode;
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  return pelm_base::fs::write_atomic(unit, body, options);
}

process::Command systemctl_command(std::vector<std::string> args) {
  process::Command cmd{std::string(kSystemctl)};
#ifdef PELM_TEST_HOOKS
  if (const auto root = paths::test_root(); !root.empty()) {
    args.insert(args.begin(), "--root=" + root.string());
  }
#endif
  cmd.args(std::move(args));
  cmd.stdin_mode(process::Stdio::Null);
  cmd.stdout_mode(process::Stdio::Pipe);
  cmd.stderr_mode(process::Stdio::Pipe);
  return cmd;
}

}  // namespace linux_host::systemd
