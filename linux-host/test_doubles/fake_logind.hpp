// For tests: a private D-Bus daemon of the test's own with a stand-in logind
// on it (a small python3-dbus service), so that locking the session is asked
// of it and never of the machine's logind. While the value lives the logind
// client's test bus variable (manager.hpp) names the private bus; dropping
// the value stops both programs, removes their folder and unsets the
// variable.
#pragma once

#ifdef PELM_TEST_HOOKS

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux-host/facilities/logind/manager.hpp"
#include "linux-host/facilities/logind/session_lock.hpp"

extern char** environ;

namespace linux_host::session_lock::testing {

class FakeLogind {
 public:
  enum class Answer {
    Lock,    // LockSession succeeds
    Deny,    // LockSession fails with AccessDenied
    Absent,  // the bus runs, but nothing owns org.freedesktop.login1
  };

  // Nothing (with the reason and the programs' log in `why`) when
  // dbus-daemon or python3-dbus is missing or the programs do not come up
  // within 30 s each.
  static std::optional<FakeLogind> start(Answer answer, std::string* why = nullptr) {
    FakeLogind f;
    char tmpl[] = "/tmp/pelm-fake-logind-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail(why, "mkdtemp failed");
    f.dir_ = tmpl;
    const std::filesystem::path socket = f.dir_ / "bus";
    f.address_ = "unix:path=" + socket.string();
    std::ofstream(f.dir_ / "bus.conf") << kBusConfig1 << socket.string() << kBusConfig2;
    std::ofstream(f.dir_ / "logind.py") << kScript;
    f.daemon_ = spawn({"dbus-daemon", "--nofork", "--nosyslog",
                       "--config-file=" + (f.dir_ / "bus.conf").string()},
                      f.dir_ / "log");
    if (f.daemon_ <= 0) return fail(why, "dbus-daemon could not be started");
    if (!f.accepts(socket)) return fail(why, "dbus-daemon did not come up", f.log());
    if (answer != Answer::Absent) {
      f.service_ = spawn({"/usr/bin/python3", (f.dir_ / "logind.py").string(), f.address_,
                          f.calls_path().string(), answer == Answer::Deny ? "deny" : "lock"},
                         f.dir_ / "log");
      if (f.service_ <= 0) return fail(why, "/usr/bin/python3 could not be started");
      if (!f.wait_for(f.dir_ / "ready"))
        return fail(why, "the stand-in logind did not come up", f.log());
    }
    ::setenv(logind::kTestSystemBusVariable, f.address_.c_str(), 1);
    return f;
  }

  FakeLogind(FakeLogind&& o) noexcept { *this = std::move(o); }
  FakeLogind& operator=(FakeLogind&& o) noexcept {
    if (this != &o) {
      stop();
      dir_ = std::move(o.dir_);
      address_ = std::move(o.address_);
      daemon_ = std::exchange(o.daemon_, -1);
      service_ = std::exchange(o.service_, -1);
      o.dir_.clear();
    }
    return *this;
  }
  ~FakeLogind() { stop(); }

  const std::string& address() const { return address_; }

  // The session names of the LockSession calls received so far, in order.
  std::vector<std::string> lock_calls() const {
    std::vector<std::string> out;
    std::ifstream in(calls_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  FakeLogind() = default;

  static std::optional<FakeLogind> fail(std::string* why, const char* text,
                                        const std::string& log = {}) {
    if (why) *why = log.empty() ? std::string(text) : std::string(text) + "; their log:\n" + log;
    return std::nullopt;
  }
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string((std::istreambuf_iterator<char>(in)), {}).substr(0, 8000);
  }

  // Standard output and error go to `log` (the daemon's notices are no
  // test's business).
  static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  bool wait_for(const std::filesystem::path& p) const {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The daemon's socket file comes before it listens; a call made in
  // between would be refused, so wait until a connection is taken.
  static bool accepts(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < 3000; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const bool taken =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (taken) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path calls_path() const { return dir_ / "calls"; }

  void stop() {
    end(service_);
    end(daemon_);
    if (!dir_.empty()) {
      const char* set = std::getenv(logind::kTestSystemBusVariable);
      if (set != nullptr && address_ == set) ::unsetenv(logind::kTestSystemBusVariable);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  static constexpr const char* kBusConfig1 = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)";
  static constexpr const char* kBusConfig2 = R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

  static constexpr const char* kScript = R"(import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

address, calls, answer = sys.argv[1:4]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)

class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="s", out_signature="")
    def LockSession(self, session):
        with open(calls, "a") as f:
            f.write(session + "\n")
        if answer == "deny":
            raise dbus.exceptions.DBusException(
                "Access denied", name="org.freedesktop.DBus.Error.AccessDenied")

manager = Manager(bus, "/org/freedesktop/login1")
name = dbus.service.BusName("org.freedesktop.login1", bus)
open(os.path.join(os.path.dirname(calls), "ready"), "w").close()
GLib.MainLoop().run()
)";

  std::filesystem::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
};

}  // namespace linux_host::session_lock::testing

#endif  // PELM_TEST_HOOKS
