// A system account that a test creates for itself and removes when it ends,
// also when it fails, after its last process: its name carries the test
// process's PID and a count of that process's accounts, so that two runs of
// the suite on one machine (or two tests of one run) never share one, and
// accounts left by a run that was killed are removed by the next.
// The account is in no supplementary group: what the product gives every
// local account is what it gets. Needs root.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelm_test_support {

class TestAccount {
 public:
  // Every name starts with this, then a short purpose, the count and the
  // PID: "pelmt-<purpose><n>-<pid>".
  static constexpr std::string_view kPrefix = "pelmt-";
  // Homes of test accounts: only these are removed with a stale account.
  static constexpr std::string_view kHomePrefix = "/tmp/pelmt-home-";

  // Creates the account "pelmt-<purpose><n>-<pid>" with a primary group of
  // its own; with `with_home`, a home of its own under /tmp (removed with
  // it). Empty when not root or when useradd fails.
  static std::optional<TestAccount> create(std::string_view purpose, bool with_home = false) {
    return make(purpose, with_home, {}, false);
  }
  // An ordinary account (a person's uid, not a system one), with `home_dir`
  // as its home when given, which the caller owns (made and given to the
  // account here, never removed with it).
  static std::optional<TestAccount> create_ordinary(std::string_view purpose,
                                                    const std::filesystem::path& home_dir = {}) {
    return make(purpose, false, home_dir, true);
  }

  TestAccount(TestAccount&& o) noexcept { *this = std::move(o); }
  TestAccount& operator=(TestAccount&& o) noexcept {
    if (this != &o) {
      remove();
      name_ = std::move(o.name_);
      home_ = std::move(o.home_);
      uid_ = o.uid_;
      gid_ = o.gid_;
      o.name_.clear();
      o.home_.clear();
    }
    return *this;
  }
  ~TestAccount() { remove(); }

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::pair<uid_t, gid_t> ids() const { return {uid_, gid_}; }

  // Removes the account, its group and its home now, after its processes.
  void remove() {
    if (!name_.empty()) {
      kill_processes_of(uid_);
      (void)retrying("userdel --force " + name_);
      // With no /run/user/UID, the account's Qt programs kept their
      // runtime files in Qt's stand-in folder.
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path("/tmp") / ("runtime-" + name_), ec);
    }
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
    name_.clear();
    home_.clear();
  }

  // Removes the accounts of test processes that are gone (a run that was
  // killed before its guards ran), and the homes made for them.
  static void remove_stale() {
    std::vector<std::string> stale;
    std::vector<std::string> homes;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
      const std::string_view n(pw->pw_name);
      if (!n.starts_with(kPrefix)) continue;
      const auto dash = n.rfind('-');
      if (dash == std::string_view::npos || dash + 1 >= n.size()) continue;
      const std::string digits(n.substr(dash + 1));
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::strtol(digits.c_str(), nullptr, 10);
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        stale.emplace_back(n);
        if (std::string_view(pw->pw_dir).starts_with(kHomePrefix)) homes.emplace_back(pw->pw_dir);
      }
    }
    ::endpwent();
    for (const auto& n : stale) {
      if (const passwd* pw = ::getpwnam(n.c_str())) kill_processes_of(pw->pw_uid);
      (void)retrying("userdel --force " + n);
    }
    for (const auto& h : homes) {
      std::error_code ec;
      std::filesystem::remove_all(h, ec);
    }
  }

 private:
  TestAccount() = default;

  static std::optional<TestAccount> make(std::string_view purpose, bool with_home,
                                         const std::filesystem::path& home_dir, bool ordinary) {
    if (::geteuid() != 0) return std::nullopt;
    remove_stale();
    static std::atomic<unsigned> made{0};
    TestAccount a;
    a.name_ = std::string(kPrefix) + std::string(purpose) + std::to_string(made++) + "-" +
              std::to_string(::getpid());
    std::string cmd = std::string("useradd ") + (ordinary ? "" : "--system ") +
                      "--user-group --shell /usr/sbin/nologin ";
    if (!home_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(home_dir, ec);
      cmd += "--no-create-home --home-dir " + home_dir.string() + " ";
    } else if (with_home) {
      std::string tmpl = std::string(kHomePrefix) + "XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
      a.home_ = tmpl;
      cmd += "--no-create-home --home-dir " + a.home_ + " ";
    } else {
      cmd += "--no-create-home --home-dir /nonexistent ";
    }
    cmd += a.name_;
    if (!retrying(cmd)) {
      if (!a.home_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(a.home_, ec);
      }
      a.name_.clear();
      return std::nullopt;
    }
    const passwd* pw = ::getpwnam(a.name_.c_str());
    if (pw == nullptr) return std::nullopt;
    a.uid_ = pw->pw_uid;
    a.gid_ = pw->pw_gid;
    if (!a.home_.empty()) {
      ::chmod(a.home_.c_str(), 0755);
      (void)::chown(a.home_.c_str(), a.uid_, a.gid_);
    }
    if (!home_dir.empty()) (void)::chown(home_dir.c_str(), a.uid_, a.gid_);
    return a;
  }

  // Ends every process of `uid`, so that the account can go.
  static void kill_processes_of(uid_t uid) {
    auto processes = [uid] {
      std::vector<pid_t> out;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) {
          out.push_back(static_cast<pid_t>(std::stol(n)));
        }
      }
      return out;
    };
    for (int i = 0; i < 100; ++i) {
      const auto left = processes();
      if (left.empty()) return;
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // useradd and userdel refuse at once while another one holds the lock of
  // /etc/passwd (tests of parallel runs): try again for a while.
  static bool retrying(const std::string& cmd) {
    const std::string quiet = cmd + " >/dev/null 2>&1";
    for (int i = 0; i < 200; ++i) {
      const int rc = std::system(quiet.c_str());
      if (rc == 0) return true;
      // 9: the name exists (useradd), 6: no such account (userdel).
      if (WIFEXITED(rc) && (WEXITSTATUS(rc) == 9 || WEXITSTATUS(rc) == 6)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace pelm_test_support
