#include "linux-host/facilities/pkexec/admin_prompt.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"

namespace linux_host::admin_prompt {

namespace process = pelm_base::process;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// After the child has ended, how long output that a grandchild may still
// hold open is awaited.
constexpr auto kDrainGrace = 500ms;
// After the output has closed, how long the child is given to end before it
// is left to the background reaper.
constexpr auto kExitGrace = 5s;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::int32_t run_collecting(const std::string& program, const std::vector<std::string>& args,
                            PrivilegedOutput& output, int* exit_status) {
  output = {};
  process::Command cmd(program);
  cmd.args(args)
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Pipe)
      .stderr_mode(process::Stdio::Inherit);
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return kStatusToolExecuteFailure;
  process::Child child = std::move(*spawned);
  // A root child that outlives its output is not killed when we let go of
  // it; the background reaper collects it when it ends.
  child.set_kill_on_drop(false);
  process::Fd out = child.take_stdout();

  std::optional<process::ExitStatus> status;
  std::optional<Clock::time_point> drain_until;
  char buf[4096];
  for (;;) {
    if (!status) {
      if (auto w = child.try_wait(); w && *w) {
        status = **w;
        drain_until = Clock::now() + kDrainGrace;
      }
    }
    int wait_ms = 100;
    if (drain_until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 100));
    }
    struct pollfd p {
      out.get(), POLLIN, 0
    };
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;  // the output is closed
    const std::size_t room = kOutputCap - output.bytes.size();
    const std::size_t take = std::min(room, static_cast<std::size_t>(n));
    output.bytes.append(buf, take);
    if (take < static_cast<std::size_t>(n)) output.truncated = true;
  }
  out.reset();
  if (!status) {
    if (auto w = child.wait_until(Clock::now() + kExitGrace); w && *w) status = **w;
  }
  if (exit_status != nullptr) *exit_status = status ? status->raw() : -1;
  return kStatusSuccess;
}

// -- pkexec --------------------------------------------------------------

namespace {

class PkexecAuthorization final : public Authorization {
 public:
  explicit PkexecAuthorization(std::string pkexec) : pkexec_(std::move(pkexec)) {}

  std::int32_t copy_rights(const RightRequest& /*request*/) override {
    // pkexec asks when the program starts; there is nothing to ask before.
    return kStatusSuccess;
  }

  std::int32_t execute_with_privileges(const std::string& tool,
                                       const std::vector<std::string>& args,
                                       PrivilegedOutput& output) override {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(tool);
    all.insert(all.end(), args.begin(), args.end());
    int raw = -1;
    const std::int32_t s = run_collecting(pkexec_, all, output, &raw);
    if (s != kStatusSuccess) return s;
    if (output.bytes.empty() && WIFEXITED(raw)) {
      if (WEXITSTATUS(raw) == 126) return kStatusCanceled;
      if (WEXITSTATUS(raw) == 127) return kStatusToolExecuteFailure;
    }
    return kStatusSuccess;
  }

  void free(bool /*destroy_rights*/) override {}

 private:
  std::string pkexec_;
};

}  // namespace

PkexecPrompt::PkexecPrompt() : pkexec_(std::string(pelm_base::paths::kPkexec)) {}
PkexecPrompt::PkexecPrompt(std::string pkexec_path) : pkexec_(std::move(pkexec_path)) {}

std::int32_t PkexecPrompt::create(std::unique_ptr<Authorization>& out) {
  if (!is_executable_file(pkexec_)) return kStatusInternal;
  out = std::make_unique<PkexecAuthorization>(pkexec_);
  return kStatusSuccess;
}

}  // namespace linux_host::admin_prompt
