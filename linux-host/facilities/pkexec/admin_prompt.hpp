// Stand-in for the platform's administrator prompt: ask the person at the
// computer for an administrator's approval, then run one program as root.
//
// The shape is that of the platform's authorization calls, so that callers
// keep their order and their status codes:
//
//   std::unique_ptr<Authorization> auth;
//   int32_t s = prompt.create(auth);                     // a reference, no rights yet
//   s = auth->copy_rights({.name = "system.privilege.admin", .value = exe,
//                          .prompt = "...", .flags = kFlagsInteractivePreauthorize});
//   PrivilegedOutput out;
//   s = auth->execute_with_privileges(exe, {"self-install", ...}, out);
//   auth->free(/*destroy_rights=*/true);
//
// Statuses are the platform's numbers: 0 success, kStatusCanceled when the
// person dismissed the prompt, kStatusDenied when the credentials were
// refused, others for internal failures.
//
// On the platform the privileged child writes into a pipe that the caller
// reads to its end, and nobody waits for the child. Here the call itself
// reads the child's standard output (at most kOutputCap bytes are kept; the
// rest is read and dropped so the child never blocks on a full pipe), stops
// reading once the output is closed or the child has ended and its output
// has been drained for a short grace, and always reaps the child. The
// child's standard error goes where the caller's goes.
//
// Implementations: PkexecPrompt (a desktop's polkit agent asks, through
// pkexec) and, in the tests' build only, FixturePrompt (scripted answers,
// linux-host/test_doubles/fixture_prompt.hpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linux_host::admin_prompt {

inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusDenied = -60005;
inline constexpr std::int32_t kStatusCanceled = -60006;
inline constexpr std::int32_t kStatusInternal = -60008;
inline constexpr std::int32_t kStatusToolExecuteFailure = -60031;

inline constexpr std::uint32_t kFlagInteractionAllowed = 0x1;
inline constexpr std::uint32_t kFlagExtendRights = 0x2;
inline constexpr std::uint32_t kFlagPreAuthorize = 0x10;

// The privileged child's output that is kept.
inline constexpr std::size_t kOutputCap = 1 << 20;

struct RightRequest {
  std::string name;    // "system.privilege.admin"
  std::string value;   // the program that will run
  std::string prompt;  // the text shown with the prompt
  std::uint32_t flags = 0;
};

struct PrivilegedOutput {
  std::string bytes;       // standard output of the child, at most kOutputCap bytes
  bool truncated = false;  // more came and was dropped
};

// One authorization reference.
class Authorization {
 public:
  virtual ~Authorization() = default;
  // Obtains the right, prompting when the flags allow interaction.
  virtual std::int32_t copy_rights(const RightRequest& request) = 0;
  // Runs `tool` with `args` as root and collects its standard output.
  virtual std::int32_t execute_with_privileges(const std::string& tool,
                                               const std::vector<std::string>& args,
                                               PrivilegedOutput& output) = 0;
  // Ends the reference; with destroy_rights the rights it holds are dropped.
  virtual void free(bool destroy_rights) = 0;
};

class AdminPrompt {
 public:
  virtual ~AdminPrompt() = default;
  // A new reference without rights; `out` is set only on success.
  virtual std::int32_t create(std::unique_ptr<Authorization>& out) = 0;
};

// Runs `program` with `args` (as the calling process's own user: the
// caller has made sure that is root), its standard output through a pipe,
// standard input from /dev/null, and collects the output as described at
// the top. `exit_status` gets the child's wait status. Gives 0, or
// kStatusToolExecuteFailure when the child could not be started.
std::int32_t run_collecting(const std::string& program, const std::vector<std::string>& args,
                            PrivilegedOutput& output, int* exit_status = nullptr);

// The desktop's prompt through pkexec (paths::kPkexec): creating a
// reference fails with kStatusInternal when pkexec is not installed. pkexec
// asks when the program starts, so copy_rights only records the request;
// pkexec's own exit codes 126 (the dialog was dismissed or the person is
// not authorised) and 127 (it could not authorise or start the program),
// with no output, become kStatusCanceled and kStatusToolExecuteFailure.
class PkexecPrompt final : public AdminPrompt {
 public:
  PkexecPrompt();
  explicit PkexecPrompt(std::string pkexec_path);
  std::int32_t create(std::unique_ptr<Authorization>& out) override;

 private:
  std::string pkexec_;
};

}  // namespace linux_host::admin_prompt
