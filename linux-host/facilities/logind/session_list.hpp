// What login-session discovery asks of the platform: the window server's
// list of login sessions, the status of the console device, and the account
// names of user ids.
//
// A session list is an array of rows with the platform's key names
// ("kCGSSessionIDKey", "kCGSSessionUserNameKey", ...). The product's list
// comes from logind (logind.hpp). Builds with the test hooks can also read a
// JSON file holding such an array, JSON types standing in for the platform's
// value types; no file means the list is unavailable. Tests rewrite the file
// between polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace linux_host::sessions {

// A value of a type the reader does not use (an array, an object, null).
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};

// One value of a session row: a boolean, an integer, a floating-point
// number, a string or something else.
using RowValue = std::variant<OtherValue, bool, std::int64_t, double, std::string>;
using SessionRow = std::map<std::string, RowValue, std::less<>>;
// One element of the list; nothing when the element is not a dictionary.
using SessionListElement = std::optional<SessionRow>;

class SessionListSource {
 public:
  virtual ~SessionListSource() = default;
  // The list, or nothing when it is unavailable (no list, or not an array).
  virtual std::optional<std::vector<SessionListElement>> copy_session_list() = 0;
};

// Reads the JSON array; nothing when the text is not JSON or not an array.
std::optional<std::vector<SessionListElement>> parse_session_list(std::string_view json);

#ifdef PELM_TEST_HOOKS
// The session list from a JSON file. The file counts only when it is a
// regular file (not a link) owned by root or by this process's user and
// writable by nobody else: the service trusts what it says about sessions.
class FileSessionList final : public SessionListSource {
 public:
  // The fixed location (under the test root in test builds).
  FileSessionList();
  explicit FileSessionList(std::filesystem::path path);
  std::optional<std::vector<SessionListElement>> copy_session_list() override;

 private:
  std::filesystem::path path_;
};
#endif

// The status of the console device.
struct ConsoleStatus {
  std::uint32_t owner_uid = 0;
  std::int64_t change_seconds = 0;      // last status change (ctime), seconds
  std::int64_t change_nanoseconds = 0;  // and nanoseconds

  friend bool operator==(const ConsoleStatus&, const ConsoleStatus&) = default;
};

class ConsoleInspector {
 public:
  virtual ~ConsoleInspector() = default;
  // Nothing when the device cannot be examined.
  virtual std::optional<ConsoleStatus> examine() = 0;
};

#ifdef PELM_TEST_HOOKS
// stat of a file standing in for the console device (the test root's
// "/dev/console").
class StatConsole final : public ConsoleInspector {
 public:
  StatConsole();
  explicit StatConsole(std::filesystem::path path);
  std::optional<ConsoleStatus> examine() override;

 private:
  std::filesystem::path path_;
};
#endif

class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // The account name of a user id as the directory stores it (bytes, not
  // necessarily valid UTF-8), or nothing when there is no such account.
  virtual std::optional<std::string> account_name(std::uint32_t uid) = 0;
};

// getpwuid_r with a 16384-byte buffer.
class PasswdAccounts final : public AccountDirectory {
 public:
  std::optional<std::string> account_name(std::uint32_t uid) override;
};

// The sources the product reads: logind's sessions and seat0 (logind.hpp).
// In a build with the test hooks and a test root, the fixture file and the
// test root's console device instead, unless PELM_TEST_LOGIND=1 asks for
// logind (tests that give logind state files of their own).
std::shared_ptr<SessionListSource> system_session_list();
std::unique_ptr<ConsoleInspector> system_console();
// Whether system_session_list() is logind's.
bool system_sessions_from_logind();

}  // namespace linux_host::sessions
