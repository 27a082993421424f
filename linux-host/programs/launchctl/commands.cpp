#include "linux-host/programs/launchctl/commands.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "linux-host/programs/launchctl/faults.hpp"
#include "linux-host/programs/launchctl/job_spec.hpp"
#include "linux-host/programs/launchctl/supervisor.hpp"
#include "linux-host/programs/launchd/desktop_environment.hpp"
#include "linux-host/programs/launchd/domain.hpp"
#include "linux-host/programs/launchd/process.hpp"
#include "linux-host/programs/launchd/record.hpp"
#include "linux-host/programs/launchd/state.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::launchctl {

#ifdef PELM_TEST_HOOKS
namespace {

std::atomic<FaultSource*> g_faults{nullptr};

}  // namespace

void install_fault_source(FaultSource* source) {
  g_faults.store(source, std::memory_order_release);
}

FaultSource* fault_source() { return g_faults.load(std::memory_order_acquire); }
#endif

namespace {

using Clock = std::chrono::steady_clock;
using launchd::Domain;
using launchd::JobRecord;
using launchd::ProcessRef;
using launchd::StateDir;
using launchd::StateLock;

constexpr int kExitUsage = 64;
constexpr int kExitNotPermitted = 1;         // EPERM
constexpr int kExitNoSuchFile = 2;           // ENOENT
constexpr int kExitNoSuchProcess = 3;        // ESRCH
constexpr int kExitIo = 5;                   // EIO
constexpr int kExitInvalid = 22;             // EINVAL
constexpr int kExitTimedOut = 60;            // ETIMEDOUT as launchd's platform numbers it
constexpr int kExitServiceNotFound = 113;    // launchd's "Could not find specified service"
constexpr int kExitDomainUnsupported = 125;  // launchd's "Domain does not support specified action"
// How much longer than a job's exit timeout a caller waits for its
// supervisor to finish a stop or a restart.
constexpr auto kSupervisorSlack = std::chrono::seconds(5);
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int fail(int code, const std::string& text) {
  write_err(text + "\n");
  return code;
}

// "<verb> failed: <code>: <text>", launchd's form of a failed request.
std::string failed_line(std::string_view verb, int code, std::string_view what) {
  return std::string(verb) + " failed: " + std::to_string(code) + ": " + std::string(what);
}

int usage() {
  return fail(kExitUsage,
              "Usage: launchctl bootstrap <domain> <path>\n"
              "       launchctl bootout <service-target>\n"
              "       launchctl print <service-target>\n"
              "       launchctl kickstart [-k] [-p] <service-target>\n"
              "       launchctl load [-w] [-F] -S LoginWindow <path>\n"
              "       launchctl unload [-w] -S LoginWindow <path>");
}

struct Context {
  StateDir state;
  bool root = false;
  // Test builds: the test root that the jobs' programs and outputs must lie
  // under (empty: no test root). The product has none.
  std::filesystem::path test_root;
  // Whether the caller may load, stop and start jobs of the request's
  // domain: root anywhere, a user in their own gui domain only.
  bool may_change = false;
};

// The words of one kind of request in launchd's messages.
struct Verb {
  std::string_view failed;  // "Bootstrap", "Boot-out", "Load", "Unload"
};

std::optional<Account> account_of(const passwd& pw) {
  Account a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name != nullptr ? pw.pw_name : "";
  a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  a.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  if (a.name.empty()) return std::nullopt;
  return a;
}

std::optional<Account> account_for_uid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return account_of(pw);
}

std::optional<Account> account_for_name(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return account_of(pw);
}

std::optional<gid_t> group_for_name(const std::string& name) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

// Whether a domain can take requests: a gui domain needs its user's account
// (and, in tests, not to be declared gone).
std::expected<bool, std::string> domain_available(const Context& ctx, const Domain& domain) {
  if (domain.kind == Domain::Kind::gui && !account_for_uid(domain.uid)) return false;
#ifdef PELM_TEST_HOOKS
  if (FaultSource* faults = fault_source()) {
    auto gone = faults->domain_gone(ctx.state, domain);
    if (!gone) return std::unexpected(gone.error());
    return !*gone;
  }
#endif
  (void)ctx;
  return true;
}

// Failure injection for one run: nothing, or the exit status that ends it.
// `rule` receives the rule that applied, for the effects a command handles
// itself.
std::optional<int> apply_fault(const Context& ctx, std::string_view command,
                               std::vector<std::string> targets, std::optional<FaultRule>& rule) {
#ifndef PELM_TEST_HOOKS
  // The product reads no fixture.
  (void)ctx;
  (void)command;
  (void)targets;
  (void)rule;
  return std::nullopt;
#else
  FaultSource* faults = fault_source();
  if (faults == nullptr || !ctx.root || !ctx.state.exists()) return std::nullopt;
  {
    auto lock = StateLock::acquire(ctx.state);
    if (!lock) return fail(1, "launchctl: " + lock.error());
    auto taken = faults->take_fault(ctx.state, command, targets);
    if (!taken) return fail(1, "launchctl: " + taken.error());
    rule = std::move(*taken);
  }
  if (!rule) return std::nullopt;
  if (rule->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
  if (rule->exit_code) {
    write_out(rule->out);
    write_err(rule->err);
    return *rule->exit_code;
  }
  return std::nullopt;
#endif
}

// Under the test root: `path` and the root compared as canonical paths.
bool under_test_root(const Context& ctx, const std::filesystem::path& path) {
  if (ctx.test_root.empty()) return true;
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(ctx.test_root, ec);
  if (ec) return false;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

void kill_group(const ProcessRef& job) {
  if (launchd::is_alive(job)) ::kill(-job.pid, SIGKILL);
}

// The job's record while it is loaded. A record whose supervisor has died is
// stale: with `may_clean` its program is killed and the record removed; it
// counts as not loaded either way.
std::expected<std::optional<JobRecord>, std::string> loaded_job(const Context& ctx,
                                                                const Domain& domain,
                                                                const std::string& label,
                                                                bool may_clean) {
  auto record = ctx.state.read_record(domain, label);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<JobRecord>();
  if (launchd::is_alive((*record)->supervisor)) return record;
  if (may_clean) {
    kill_group((*record)->job);
    if (auto removed = ctx.state.remove_record(domain, label); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return std::optional<JobRecord>();
}

std::filesystem::path ghost_path(const Context& ctx, const Domain& domain,
                                 const std::string& label) {
  return ctx.state.domain_dir(domain) / (launchd::record_file_name(label) + ".ghost");
}

// A job that a test keeps "listed" after its bootout: the record it had and
// how many more prints see it (negative: all).
struct Ghost {
  long long prints = 0;
  JobRecord record;
};

std::optional<Ghost> read_ghost(const Context& ctx, const Domain& domain,
                                const std::string& label) {
  auto text = pelm_base::fs::read_file(ghost_path(ctx, domain, label), 1 << 20, false);
  if (!text) return std::nullopt;
  const auto nl = text->find('\n');
  if (nl == std::string::npos || !text->starts_with("prints=")) return std::nullopt;
  Ghost g;
  try {
    g.prints = std::stoll(text->substr(7, nl - 7));
  } catch (...) {
    return std::nullopt;
  }
  auto record = launchd::decode_record(std::string_view(*text).substr(nl + 1));
  if (!record) return std::nullopt;
  g.record = std::move(*record);
  return g;
}

void write_ghost(const Context& ctx, const Domain& domain, const Ghost& g) {
  if (g.prints == 0) {
    ::unlink(ghost_path(ctx, domain, g.record.label).c_str());
    return;
  }
  pelm_base::fs::AtomicWriteOptions options;
  options.mode = 0644;
  (void)pelm_base::fs::write_atomic(
      ghost_path(ctx, domain, g.record.label),
      "prints=" + std::to_string(g.prints) + "\n" + launchd::encode_record(g.record), options);
}

std::string exit_description(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "last terminating signal = " + std::string(name != nullptr ? name : "signal") + ": " +
           std::to_string(sig);
  }
  return "last exit code = " + std::to_string(WEXITSTATUS(status));
}

// launchd's description of a job, with the "pid = N" line while it runs.
std::string describe(const JobRecord& r, const Domain& domain, std::optional<pid_t> pid) {
  const bool running = pid.has_value();
  std::string out = domain.service_target(r.label) + " = {\n";
  out += "\tactive count = " + std::string(running ? "1" : "0") + "\n";
  out += "\tpath = " + r.plist_path + "\n";
  out += "\ttype = " +
         std::string(domain.kind == Domain::Kind::system ? "LaunchDaemon" : "LaunchAgent") + "\n";
  out += "\tstate = " +
         std::string(running                 ? "running"
                     : r.state == "stopping" ? "stopping"
                                             : "not running") +
         "\n\n";
  out += "\tprogram = " + r.program + "\n";
  out += "\targuments = {\n";
  for (const std::string& a : r.arguments) out += "\t\t" + a + "\n";
  out += "\t}\n\n";
  out += "\tdomain = " + domain.text() + "\n";
  if (auto account = account_for_uid(r.uid)) out += "\tusername = " + account->name + "\n";
  out += "\truns = " + std::to_string(r.runs) + "\n";
  if (running) out += "\tpid = " + std::to_string(*pid) + "\n";
  out += "\t" +
         (r.last_exit_status ? exit_description(*r.last_exit_status)
                             : std::string("last exit code = (never exited)")) +
         "\n";
  out += "}\n";
  return out;
}

// Waits until `supervisor` has ended, SIGKILLing it and the job's group
// when it takes longer than the job's exit timeout and some slack.
void await_supervisor_end(const JobRecord& r) {
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(r.exit_timeout_ms) + kSupervisorSlack;
  while (launchd::is_alive(r.supervisor)) {
    if (Clock::now() >= deadline) {
      ::kill(r.supervisor.pid, SIGKILL);
      kill_group(r.job);
      break;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// Stops a loaded job and forgets it: the supervisor stops the program
// (SIGTERM, then SIGKILL after the exit timeout) and ends.
std::expected<void, std::string> stop_job(const Context& ctx, const Domain& domain,
                                          JobRecord record) {
  {
    auto lock = StateLock::acquire(ctx.state);
    if (!lock) return std::unexpected(lock.error());
    record.state = "stopping";
    if (auto ok = ctx.state.write_record(domain, record); !ok) return ok;
  }
  ::kill(record.supervisor.pid, SIGTERM);
  await_supervisor_end(record);
  auto lock = StateLock::acquire(ctx.state);
  if (!lock) return std::unexpected(lock.error());
  auto now = ctx.state.read_record(domain, record.label);
  if (now && *now && (*now)->supervisor == record.supervisor) {
    return ctx.state.remove_record(domain, record.label);
  }
  return {};
}

std::vector<std::string> job_environment(const Context& ctx, const JobSpec& spec,
                                         const Domain& domain, const Account& account) {
  std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                       {"XPC_SERVICE_NAME", spec.label}};
  if (domain.kind != Domain::Kind::system || spec.user_name) {
    env.emplace_back("HOME", account.home);
    env.emplace_back("USER", account.name);
    env.emplace_back("LOGNAME", account.name);
    env.emplace_back("SHELL", account.shell);
  }
  // A job of a desktop's domain gets that desktop's environment, as a
  // process started in the session would have.
  if (const auto desktop = launchd::desktop_of(domain)) {
    const std::string home = domain.kind == Domain::Kind::gui ? account.home : std::string();
    for (auto& kv : launchd::desktop_environment(*desktop, home)) {
      env.push_back(std::move(kv));
    }
  }
  auto set = [&](const std::string& key, const std::string& value) {
    for (auto& kv : env) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    env.emplace_back(key, value);
  };
  for (const auto& [k, v] : spec.environment) set(k, v);
#ifdef PELM_TEST_HOOKS
  if (!ctx.test_root.empty()) set(std::string(pelm_base::paths::kTestRootVariable), ctx.test_root);
  // A test that gives logind state files of its own has its jobs read them
  // too (under a test root they would read the session-list fixture).
  for (const char* name : {"PELM_TEST_LOGIND"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !ctx.test_root.empty()) set(name, value);
  }
#else
  (void)ctx;
#endif
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// bootstrap and load: reads the job file, checks it, starts the job.
int load_job(const Context& ctx, const Domain& domain, const std::string& plist_arg, Verb verb,
             std::string_view command) {
  if (!ctx.may_change)
    return fail(kExitNotPermitted, failed_line(verb.failed, 1, "Operation not permitted"));
  std::error_code ec;
  std::filesystem::path plist = std::filesystem::absolute(plist_arg, ec);
  if (ec) plist = plist_arg;
  struct stat st {};
  if (::lstat(plist.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      return fail(kExitNoSuchFile, failed_line(verb.failed, 2, "No such file or directory"));
    }
    return fail(kExitIo, plist.string() + ": " + std::strerror(err) + "\n" +
                             failed_line(verb.failed, 5, "Input/output error"));
  }
  auto spec = read_job_spec(plist);
  std::optional<FaultRule> rule;
  if (auto code = apply_fault(
          ctx, command,
          {domain.service_target(spec ? spec->label : ""), plist.string(), domain.text()}, rule)) {
    return *code;
  }
  auto available = domain_available(ctx, domain);
  if (!available) return fail(1, "launchctl: " + available.error());
  if (!*available) {
    return fail(kExitDomainUnsupported,
                failed_line(verb.failed, 125, "Domain does not support specified action"));
  }
  if (!spec) {
    return fail(kExitInvalid,
                spec.error() + "\n" + failed_line(verb.failed, 22, "Invalid argument"));
  }
  // launchd runs a daemon's job file only when nobody but root can have
  // changed it; a user's agent file may also belong to that user.
  const bool owner_ok =
      st.st_uid == 0 || (domain.kind == Domain::Kind::gui && st.st_uid == domain.uid);
  if (!S_ISREG(st.st_mode) || !owner_ok || (st.st_mode & 022) != 0) {
    return fail(kExitIo, plist.string() + ": Path had bad ownership/permissions\n" +
                             failed_line(verb.failed, 5, "Input/output error"));
  }
  if (!under_test_root(ctx, spec->program)) {
    return fail(kExitNotPermitted, "launchctl stand-in: " + spec->program +
                                       " lies outside the test root " + ctx.test_root.string() +
                                       "\n" +
                                       failed_line(verb.failed, 1, "Operation not permitted"));
  }
  for (const auto& out : {spec->stdout_path, spec->stderr_path}) {
    if (out && *out != "/dev/null" && !under_test_root(ctx, *out)) {
      return fail(kExitNotPermitted, "launchctl stand-in: " + *out +
                                         " lies outside the test root " + ctx.test_root.string() +
                                         "\n" +
                                         failed_line(verb.failed, 1, "Operation not permitted"));
    }
  }

  std::optional<Account> account;
  switch (domain.kind) {
    case Domain::Kind::system:
      account = spec->user_name ? account_for_name(*spec->user_name) : account_for_uid(0);
      break;
    case Domain::Kind::gui:
      account = account_for_uid(domain.uid);
      break;
    case Domain::Kind::login_window:
      account = account_for_uid(0);
      break;
  }
  if (!account) {
    return fail(kExitInvalid, "the job's user does not exist\n" +
                                  failed_line(verb.failed, 22, "Invalid argument"));
  }
  if (domain.kind == Domain::Kind::system && spec->group_name) {
    auto gid = group_for_name(*spec->group_name);
    if (!gid) {
      return fail(kExitInvalid, "the job's group does not exist\n" +
                                    failed_line(verb.failed, 22, "Invalid argument"));
    }
    account->gid = *gid;
  }

  auto lock = StateLock::acquire(ctx.state);
  if (!lock) return fail(1, "launchctl: " + lock.error());
  auto existing = loaded_job(ctx, domain, spec->label, true);
  if (!existing) return fail(1, "launchctl: " + existing.error());
  if (*existing) return fail(kExitIo, failed_line(verb.failed, 5, "Input/output error"));
  ::unlink(ghost_path(ctx, domain, spec->label).c_str());

  LaunchPlan plan;
  plan.spec = *spec;
  plan.domain = domain;
  plan.account = *account;
  plan.environment = job_environment(ctx, *spec, domain, *account);
  plan.state_root = ctx.state.root();
  plan.start_now = spec->run_at_load || spec->keep_alive;
  auto launched = launch(plan);
  if (!launched) {
    return fail(kExitIo,
                launched.error() + "\n" + failed_line(verb.failed, 5, "Input/output error"));
  }
  JobRecord record;
  record.label = spec->label;
  record.domain = domain.text();
  record.plist_path = plist.string();
  record.program = spec->program;
  record.arguments = spec->arguments;
  record.uid = account->uid;
  record.keep_alive = spec->keep_alive;
  record.exit_timeout_ms = static_cast<std::uint64_t>(spec->exit_timeout.count());
  record.supervisor = launched->supervisor;
  record.job = launched->job;
  if (plan.start_now) record.runs = 1;
  if (launched->spawn_error != 0) record.last_exit_status = 78 << 8;
  record.state = launched->job.pid != 0 ? "running" : "not running";
  if (auto ok = ctx.state.write_record(domain, record); !ok) {
    // Without its record the supervisor stops the program and ends.
    ::kill(launched->supervisor.pid, SIGTERM);
    return fail(kExitIo, ok.error() + "\n" + failed_line(verb.failed, 5, "Input/output error"));
  }
  return 0;
}

// bootout and unload: stops the job and forgets it.
int unload_job(const Context& ctx, const Domain& domain, const std::string& label,
               std::vector<std::string> targets, Verb verb, std::string_view command,
               int absent_code, const std::string& absent_text) {
  if (!ctx.may_change)
    return fail(kExitNotPermitted, failed_line(verb.failed, 1, "Operation not permitted"));
  targets.push_back(domain.service_target(label));
  std::optional<FaultRule> rule;
  if (auto code = apply_fault(ctx, command, targets, rule)) return *code;
  auto available = domain_available(ctx, domain);
  if (!available) return fail(1, "launchctl: " + available.error());
  if (!*available) {
    return fail(kExitDomainUnsupported,
                failed_line(verb.failed, 125, "Domain does not support specified action"));
  }
  std::optional<JobRecord> job;
  {
    auto lock = StateLock::acquire(ctx.state);
    if (!lock) return fail(1, "launchctl: " + lock.error());
    auto loaded = loaded_job(ctx, domain, label, true);
    if (!loaded) return fail(1, "launchctl: " + loaded.error());
    job = std::move(*loaded);
  }
  if (!job) return fail(absent_code, absent_text);
  const JobRecord before = *job;
  if (auto ok = stop_job(ctx, domain, *job); !ok) return fail(1, "launchctl: " + ok.error());
  if (rule && rule->stays_loaded_for_prints && *rule->stays_loaded_for_prints != 0) {
    auto lock = StateLock::acquire(ctx.state);
    if (lock) {
      Ghost g;
      g.prints = *rule->stays_loaded_for_prints;
      g.record = before;
      g.record.job = ProcessRef{};
      g.record.state = "stopping";
      write_ghost(ctx, domain, g);
    }
  }
  return 0;
}

int bootstrap(const Context& ctx, std::span<const std::string> args) {
  if (args.size() != 2) return usage();
  auto domain = launchd::parse_domain(args[0]);
  if (!domain) return fail(kExitUsage, "Unrecognized target specifier: " + args[0]);
  return load_job(ctx, *domain, args[1], Verb{"Bootstrap"}, "bootstrap");
}

int bootout(const Context& ctx, std::span<const std::string> args) {
  if (args.size() != 1) return usage();
  auto target = launchd::parse_service_target(args[0]);
  if (!target) return fail(kExitUsage, "Unrecognized target specifier: " + args[0]);
  return unload_job(ctx, target->first, target->second, {args[0]}, Verb{"Boot-out"}, "bootout",
                    kExitNoSuchProcess, failed_line("Boot-out", 3, "No such process"));
}

int print(const Context& ctx, std::span<const std::string> args) {
  if (args.size() != 1) return usage();
  auto target = launchd::parse_service_target(args[0]);
  if (!target) return fail(kExitUsage, "Unrecognized target specifier: " + args[0]);
  const auto& [domain, label] = *target;
  std::optional<FaultRule> rule;
  if (auto code = apply_fault(ctx, "print", {args[0]}, rule)) return *code;
  auto available = domain_available(ctx, domain);
  if (!available) return fail(1, "launchctl: " + available.error());
  if (!*available) {
    return fail(kExitDomainUnsupported,
                "Could not print service: 125: Domain does not support specified action");
  }
  std::optional<StateLock> lock;
  if (ctx.may_change && ctx.state.exists()) {
    auto acquired = StateLock::acquire(ctx.state);
    if (!acquired) return fail(1, "launchctl: " + acquired.error());
    lock.emplace(std::move(*acquired));
  }
  if (ctx.may_change && ctx.state.exists()) {
    if (auto ghost = read_ghost(ctx, domain, label); ghost && ghost->prints != 0) {
      if (ghost->prints > 0) --ghost->prints;
      write_ghost(ctx, domain, *ghost);
      write_out(describe(ghost->record, domain, std::nullopt));
      return 0;
    }
  }
  auto job = loaded_job(ctx, domain, label, ctx.may_change);
  if (!job) return fail(1, "launchctl: " + job.error());
  if (rule && rule->pid) {
    JobRecord r = *job ? **job : JobRecord{};
    if (!*job) {
      r.label = label;
      r.domain = domain.text();
    }
    write_out(describe(r, domain, *rule->pid));
    return 0;
  }
  if (!*job) return fail(kExitServiceNotFound, launchd::service_not_found_text(domain, label));
  const JobRecord& r = **job;
  std::optional<pid_t> pid;
  if (r.job.pid != 0 && launchd::is_alive(r.job)) pid = r.job.pid;
  write_out(describe(r, domain, pid));
  return 0;
}

int kickstart(const Context& ctx, std::span<const std::string> args) {
  bool kill_first = false;
  bool print_pid = false;
  std::optional<std::string> target_text;
  for (const std::string& a : args) {
    if (a == "-k") {
      kill_first = true;
    } else if (a == "-p") {
      print_pid = true;
    } else if (!a.starts_with("-") && !target_text) {
      target_text = a;
    } else {
      return usage();
    }
  }
  if (!target_text) return usage();
  auto target = launchd::parse_service_target(*target_text);
  if (!target) return fail(kExitUsage, "Unrecognized target specifier: " + *target_text);
  const auto& [domain, label] = *target;
  const std::string could_not = "Could not kickstart service \"" + label + "\": ";
  if (!ctx.may_change) return fail(kExitNotPermitted, could_not + "1: Operation not permitted");
  std::optional<FaultRule> rule;
  if (auto code = apply_fault(ctx, "kickstart", {*target_text}, rule)) return *code;
  auto available = domain_available(ctx, domain);
  if (!available) return fail(1, "launchctl: " + available.error());
  if (!*available) {
    return fail(kExitDomainUnsupported,
                could_not + "125: Domain does not support specified action");
  }
  std::optional<JobRecord> job;
  {
    auto lock = StateLock::acquire(ctx.state);
    if (!lock) return fail(1, "launchctl: " + lock.error());
    auto loaded = loaded_job(ctx, domain, label, true);
    if (!loaded) return fail(1, "launchctl: " + loaded.error());
    job = std::move(*loaded);
  }
  if (!job) return fail(kExitServiceNotFound, launchd::service_not_found_text(domain, label));
  if (!kill_first && launchd::is_alive(job->job)) {
    if (print_pid) write_out("pid = " + std::to_string(job->job.pid) + "\n");
    return 0;
  }
  ::kill(job->supervisor.pid, kill_first ? SIGUSR1 : SIGUSR2);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(job->exit_timeout_ms) + kSupervisorSlack;
  while (Clock::now() < deadline) {
    auto now = ctx.state.read_record(domain, label);
    if (!now || !*now || (*now)->supervisor != job->supervisor ||
        !launchd::is_alive(job->supervisor)) {
      return fail(kExitServiceNotFound, launchd::service_not_found_text(domain, label));
    }
    if ((*now)->runs > job->runs) {
      if (print_pid) write_out("pid = " + std::to_string((*now)->job.pid) + "\n");
      return 0;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  return fail(kExitTimedOut, could_not + "60: Operation timed out");
}

// The options of the legacy load and unload forms; only the login window's
// session type is supported.
std::optional<std::string> session_job_file(std::span<const std::string> args, bool allow_force) {
  std::optional<std::string> session;
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-w" || (allow_force && a == "-F")) continue;
    if (a == "-S") {
      if (i + 1 >= args.size()) return std::nullopt;
      session = args[++i];
      continue;
    }
    if (a.starts_with("-") || path) return std::nullopt;
    path = a;
  }
  if (!path || session != "LoginWindow") return std::nullopt;
  return path;
}

int load(const Context& ctx, std::span<const std::string> args) {
  auto path = session_job_file(args, true);
  if (!path) return usage();
  return load_job(ctx, Domain::login_window(), *path, Verb{"Load"}, "load");
}

int unload(const Context& ctx, std::span<const std::string> args) {
  auto path = session_job_file(args, false);
  if (!path) return usage();
  if (!ctx.may_change)
    return fail(kExitNotPermitted, failed_line("Unload", 1, "Operation not permitted"));
  auto spec = read_job_spec(*path);
  if (!spec) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
      return fail(kExitNoSuchFile, failed_line("Unload", 2, "No such file or directory"));
    }
    return fail(kExitInvalid, spec.error() + "\n" + failed_line("Unload", 22, "Invalid argument"));
  }
  return unload_job(ctx, Domain::login_window(), spec->label, {*path}, Verb{"Unload"}, "unload",
                    kExitServiceNotFound,
                    failed_line("Unload", 113, "Could not find specified service"));
}

// The domain a request acts on, when its arguments name one.
std::optional<Domain> request_domain(const std::string& command,
                                     std::span<const std::string> rest) {
  if (command == "bootstrap" && !rest.empty()) return launchd::parse_domain(rest[0]);
  if (command == "bootout" || command == "print" || command == "kickstart") {
    for (const std::string& a : rest) {
      if (a.starts_with("-")) continue;
      if (auto target = launchd::parse_service_target(a)) return target->first;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The state directory of a user's own gui domain: under the user's private
// runtime directory, which must exist and belong to them alone. Root keeps
// its own record of every domain, so the jobs a user loads this way are
// theirs to see and stop (as a user-mode service manages its own agents).
std::expected<StateDir, std::string> user_state(uid_t uid) {
  const auto runtime =
      pelm_base::paths::system(pelm_base::paths::kUserRuntimeDir) / std::to_string(uid);
  if (auto why = launchd::unsafe_directory(runtime, uid)) {
    return std::unexpected("no private runtime directory for this user: " + *why);
  }
  return StateDir::open(runtime / "zedeviv-launchctl", true, uid);
}

}  // namespace

int run(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string& command = args.front();
  const auto rest = args.subspan(1);
  const uid_t euid = ::geteuid();
  const bool root = euid == 0;
  const auto domain = request_domain(command, rest);
  const bool own_gui = !root && domain && domain->kind == Domain::Kind::gui && domain->uid == euid;
  auto state = own_gui ? user_state(euid)
                       : StateDir::open(
                             pelm_base::paths::system(pelm_base::paths::kLaunchctlStateDir), root);
  if (!state) return fail(1, "launchctl: " + state.error());
#ifdef PELM_TEST_HOOKS
  Context ctx{std::move(*state), root, pelm_base::paths::test_root(), root || own_gui};
#else
  Context ctx{std::move(*state), root, {}, root || own_gui};
#endif
  if (command == "bootstrap") return bootstrap(ctx, rest);
  if (command == "bootout") return bootout(ctx, rest);
  if (command == "print") return print(ctx, rest);
  if (command == "kickstart") return kickstart(ctx, rest);
  if (command == "load") return load(ctx, rest);
  if (command == "unload") return unload(ctx, rest);
  write_err("Unrecognized subcommand: " + command + "\n");
  return usage();
}

}  // namespace linux_host::launchctl
