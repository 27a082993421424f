// An ordinary account that a test makes for itself (in no group but
// nogroup, no home) and removes when it ends, after its last process: for
// programs that refuse root or a bus that takes only its user. Needs root.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace linux_host::testing {

class ScratchAccount {
 public:
  // Nothing when not root or when useradd fails.
  static std::optional<ScratchAccount> create(std::string_view prefix) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/useradd")) return std::nullopt;
    std::random_device rd;
    const std::string name = std::string(prefix) + std::to_string(rd() % 100000);
    const std::string cmd =
        "/usr/sbin/useradd -M -N -g nogroup -s /usr/sbin/nologin -d /nonexistent " + name +
        " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    return ScratchAccount(name, pw->pw_uid, pw->pw_gid);
  }
  ScratchAccount(ScratchAccount&& o) noexcept
      : name_(std::exchange(o.name_, {})), uid_(o.uid_), gid_(o.gid_) {}
  ScratchAccount& operator=(ScratchAccount&&) = delete;
  ~ScratchAccount() {
    if (name_.empty()) return;
    // The account goes once its last process has (userdel refuses before).
    const std::string cmd = "/usr/sbin/userdel " + name_ + " >/dev/null 2>&1";
    for (int i = 0; i < 50 && std::system(cmd.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::pair<uid_t, gid_t> ids() const { return {uid_, gid_}; }

 private:
  ScratchAccount(std::string name, uid_t uid, gid_t gid)
      : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace linux_host::testing
