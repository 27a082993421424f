// The small tools of the installation and the self-update: running a system
// tool, replacing a bundle by a root-owned copy, removing a tree, and the
// root-owned directories of the installation.
//
// All are asynchronous: file system work runs on the blocking pool, tools
// run as child processes. Tool locations come from the fixed paths
// (paths::host_tool), so the platform's names stay the names in texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/install/error.hpp"

namespace pelm_service::install::macos {

template <class T>
using Task = pelm_base::async::Task<T>;
using InstallResult = std::expected<void, InstallError>;

// Runs `program` with `args`, standard input from the null device, its
// output captured, and waits for it. Success on exit status 0 (the output is
// dropped); otherwise "<file name of program> failed: <standard error>",
// the error decoded as UTF-8 with replacement and trimmed. A failure to
// start or wait is the system error.
Task<InstallResult> run_tool(std::filesystem::path program, std::vector<std::string> args);
// The same for a tool that the platform names by `literal` (kDitto, ...),
// started from paths::host_tool(literal); the text names the literal's file.
Task<InstallResult> run_platform_tool(std::string_view literal, std::vector<std::string> args);

// Removes `path` and everything below it, never following a link inside;
// a missing path is success.
Task<InstallResult> remove_tree(std::filesystem::path path);
InstallResult remove_tree_blocking(const std::filesystem::path& path);

// Replaces `destination` by a copy of `source` owned by root and the
// administrators' group and closed to writes by group and others: removes
// the destination, then ditto --noqtn, chown -R root:<group>, chmod -R go-w.
Task<InstallResult> copy_bundle(std::filesystem::path source, std::filesystem::path destination);

// Makes sure that `directory` exists as root's, of the administrators'
// group, with `mode` ("0755" or "0700"), through install -d. An existing
// entry that is not a real directory, not owned by root, or writable by
// group or others is refused: "refusing unsafe directory <directory>".
Task<InstallResult> create_root_directory(std::filesystem::path directory, std::string mode);

// Runs a blocking job on the blocking pool; a job that could not run gives
// "background task failed".
template <class F>
Task<InstallResult> on_blocking_pool(F job);

}  // namespace pelm_service::install::macos

#include "pelm-base/src/async/task.hpp"

namespace pelm_service::install::macos {

template <class F>
Task<InstallResult> on_blocking_pool(F job) {
  auto r = co_await pelm_base::async::run_blocking(job);
  if (!r) co_return std::unexpected(InstallError::other("background task failed"));
  co_return std::move(*r);
}

}  // namespace pelm_service::install::macos
