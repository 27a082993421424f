// The one client of logind's D-Bus interface (org.freedesktop.login1.Manager
// on the system bus) that the layers above share: locking a session, idle
// inhibitors, power-off, reboot and suspend, ending a session, and finding
// the session of a process or of seat0.
//
// Every call is one method call on a connection of its own, answered before
// it returns. A failure keeps logind's error name and text; callers decide
// what a refusal or a missing logind means to them (refused(), absent()).
//
// Test builds have one switch for every caller: the bus at the address in
// PELM_TEST_SYSTEM_BUS (a private bus with a stand-in logind) stands for the
// system bus, also in child processes; without it nothing is asked, so that
// no test locks, suspends or powers off the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

typedef struct sd_bus sd_bus;

namespace linux_host::logind {

#ifdef PELM_TEST_HOOKS
inline constexpr const char* kTestSystemBusVariable = "PELM_TEST_SYSTEM_BUS";
#endif

// The bus could not be opened.
struct OpenError {
  // What was opened: "sd_bus_open_system", or in test builds "test system
  // bus" or "no test system bus" (nothing was asked).
  std::string where;
  int error = 0;  // errno
  bool no_test_bus() const { return where == "no test system bus"; }
};

// A method call that failed.
struct CallError {
  std::string name;     // the D-Bus error name; empty for a local failure
  std::string message;  // logind's text, else the errno's
  // logind refused the caller (access denied, interactive authorization
  // required).
  bool refused() const;
  // Nothing answers for logind on the bus.
  bool absent() const;
  // "<what>: <name>: <message>" (without the name when there is none).
  std::string text(std::string_view what) const;
};

template <class T>
using CallResult = std::expected<T, CallError>;

enum class PowerCall { PowerOff, Reboot, Suspend };
// The method's name: "PowerOff", "Reboot", "Suspend".
const char* method_name(PowerCall call);

class Manager {
 public:
  // A connection to the system bus (or the test bus).
  static std::expected<Manager, OpenError> open();
  Manager(Manager&&) noexcept = default;
  Manager& operator=(Manager&&) noexcept = default;
  ~Manager();

  // How long a call may wait for logind's answer (sd-bus's default else).
  void set_call_timeout_usec(std::uint64_t usec);

  // LockSession(name).
  CallResult<void> lock_session(const std::string& name);
  // Inhibit("idle", who, why, "block"): the descriptor (close-on-exec, at
  // least 3) that holds the inhibitor until closed.
  CallResult<int> inhibit_idle(const std::string& who, const std::string& why);
  // PowerOff, Reboot or Suspend with whether logind may ask the person at
  // the computer to authorize it.
  CallResult<void> power(PowerCall call, bool interactive);
  // TerminateSession(id).
  CallResult<void> terminate_session(const std::string& id);
  // GetSessionByPID(pid): the session's id; nothing when the answer names
  // no session.
  CallResult<std::optional<std::string>> session_by_pid(pid_t pid);
  // seat0's ActiveSession: its id; nothing when it has none.
  CallResult<std::optional<std::string>> seat0_active_session();

 private:
  struct Closer {
    void operator()(sd_bus* bus) const noexcept;
  };
  explicit Manager(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, Closer> bus_;
};

// The session of this process as logind names it (its control group's),
// or nothing for a process outside any session.
std::optional<std::string> session_of_this_process();

}  // namespace linux_host::logind
