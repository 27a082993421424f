#include "pelm-service/src/install/macos/tools.hpp"

#include <sys/stat.h>

#include <system_error>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::install::macos {

namespace paths = pelm_base::paths;
namespace process = pelm_base::process;
namespace text = pelm_base::text;
using pelm_base::error::OsError;

namespace {

Task<InstallResult> run_named(std::filesystem::path program, std::string name,
                              std::vector<std::string> args) {
  process::Command cmd(program.string());
  cmd.args(std::move(args))
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Pipe)
      .stderr_mode(process::Stdio::Pipe);
  auto out = co_await process::run_async(std::move(cmd));
  if (!out) co_return std::unexpected(InstallError::from_errno(out.error().code));
  if (out->status.success()) co_return InstallResult{};
  const std::string err = text::to_utf8_lossy(out->err);
  co_return std::unexpected(
      InstallError::other(name + " failed: " + std::string(text::trim_unicode_whitespace(err))));
}

}  // namespace

Task<InstallResult> run_tool(std::filesystem::path program, std::vector<std::string> args) {
  std::string name = program.filename().string();
  co_return co_await run_named(std::move(program), std::move(name), std::move(args));
}

Task<InstallResult> run_platform_tool(std::string_view literal, std::vector<std::string> args) {
  std::string name = std::filesystem::path(literal).filename().string();
  co_return co_await run_named(paths::host_tool(literal), std::move(name), std::move(args));
}

InstallResult remove_tree_blocking(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(InstallError::os(OsError::from_error_code(ec)));
  }
  return {};
}

Task<InstallResult> remove_tree(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return remove_tree_blocking(path); };
  co_return co_await on_blocking_pool(job);
}

Task<InstallResult> copy_bundle(std::filesystem::path source, std::filesystem::path destination) {
  auto removed = co_await remove_tree(destination);
  if (!removed) co_return removed;
  std::vector<std::string> copy{"--noqtn", source.string(), destination.string()};
  auto copied = co_await run_platform_tool(paths::kDitto, std::move(copy));
  if (!copied) co_return copied;
  std::vector<std::string> chown{"-R", "root:" + std::string(paths::kAdminGroup),
                                 destination.string()};
  auto owned = co_await run_platform_tool(paths::kChown, std::move(chown));
  if (!owned) co_return owned;
  std::vector<std::string> chmod{"-R", "go-w", destination.string()};
  co_return co_await run_platform_tool(paths::kChmod, std::move(chmod));
}

Task<InstallResult> create_root_directory(std::filesystem::path directory, std::string mode) {
  auto check = [directory]() -> InstallResult {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return {};  // made below
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return std::unexpected(InstallError(InstallError::Kind::PermissionDenied,
                                          "refusing unsafe directory " + directory.string()));
    }
    return {};
  };
  auto safe = co_await on_blocking_pool(check);
  if (!safe) co_return safe;
  std::vector<std::string> args{"-d",
                                "-o",
                                "root",
                                "-g",
                                std::string(paths::kAdminGroup),
                                "-m",
                                std::move(mode),
                                directory.string()};
  co_return co_await run_platform_tool(paths::kInstallTool, std::move(args));
}

}  // namespace pelm_service::install::macos
