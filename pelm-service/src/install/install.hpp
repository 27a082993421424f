// Installation from the launcher: whether a machine service is installed,
// which bundle is running, and the elevation that runs this program's
// `self-install` as root behind the administrator prompt.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

namespace linux_host::admin_prompt {
class AdminPrompt;
}

namespace pelm_service::install {

// The prefix of the self-install's result line on its standard output.
inline constexpr std::string_view kResultPrefix = "self-install: ";
// The right asked for and the text shown with the prompt.
inline constexpr std::string_view kAdminRight = "system.privilege.admin";
inline constexpr std::string_view kPromptText = "ZedeVIV wants to install itself on this Mac.";
// Interaction allowed, extend rights, pre-authorize.
inline constexpr std::uint32_t kPromptFlags = 0x13;

// True only when the LaunchDaemon job file is a regular file (a link counts
// as absent) owned by root, looked at without following a link. Never fails,
// never logs.
bool machine_service_installed();

// The application bundle that is running: the canonical path of the running
// executable, and its bundle. Failures: "cannot find the running program: "
// and the system error, or "ZedeVIV is not running from its application
// bundle."
std::expected<std::filesystem::path, std::string> source();

// Why the elevation did not succeed.
class ElevateError {
 public:
  // The person dismissed the administrator prompt.
  static ElevateError cancelled() { return ElevateError(true, {}); }
  static ElevateError failed(std::string text) { return ElevateError(false, std::move(text)); }

  bool is_cancelled() const { return cancelled_; }
  // The text of a failure (empty for a cancellation).
  const std::string& text() const { return text_; }
  std::string to_string() const { return cancelled_ ? "the installation was cancelled" : text_; }

  bool operator==(const ElevateError&) const = default;

 private:
  ElevateError(bool cancelled, std::string text) : cancelled_(cancelled), text_(std::move(text)) {}
  bool cancelled_;
  std::string text_;
};

using ElevateResult = std::expected<void, ElevateError>;

// Asks for an administrator's approval and runs the running executable as
// root with "self-install --bundle <bundle> --handover <handover>", then
// reads its result line. Blocks for the prompt and the whole elevated run:
// callers run it on the blocking pool, never on a runtime worker.
ElevateResult elevate(const std::filesystem::path& bundle, const std::filesystem::path& handover);
// The same through the given prompt.
ElevateResult elevate_with(linux_host::admin_prompt::AdminPrompt& prompt,
                           const std::filesystem::path& bundle,
                           const std::filesystem::path& handover);

// The outcome that the elevated child's output tells: the first line that
// begins (after trimming white space) with "self-install: " decides; its
// rest "ok" is success, "failed: <text>" a failure with that text, anything
// else a failure with the whole rest. No such line: "the installation ended
// without a result".
ElevateResult elevate_outcome(std::string_view output);

}  // namespace pelm_service::install
