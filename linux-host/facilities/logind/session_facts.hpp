// Stand-in for the facts a process reads about its own login session: its
// effective user, its audit session, the current session's dictionary and
// the window server's list of sessions.
//
// The dictionaries use the platform's key names ("kCGSSessionIDKey",
// "kCGSSessionAuditIDKey", "kCGSSessionOnConsoleKey",
// "kCGSSessionIsLoggingOutKey", "kCGSSessionUserIDKey",
// "kCGSessionLoginDoneKey") and loosely typed values, as the session list of
// the service's session discovery does (linux-host/facilities/logind): both read the
// same source, so the agent and the service agree on what a session is.
//
// The host source: geteuid; the session list of logind; the audit session is
// the number of this process's logind session (linux-host/facilities/logind/logind);
// the current session is the list's row whose audit id is this process's
// audit session. In test builds with a test root the list can be the
// fixture file and the audit session the test root's /proc/self/sessionid
// (4294967295, "none", reads as a failure). Tests set a source of their own
// (FixtureSessionFacts, in linux-host/test_doubles/fixture_session_facts.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "linux-host/facilities/logind/session_list.hpp"

namespace linux_host::session_facts {

using sessions::RowValue;
using sessions::SessionListElement;
using sessions::SessionRow;

class SessionFacts {
 public:
  virtual ~SessionFacts() = default;
  virtual std::uint32_t effective_uid() = 0;
  // The audit session id of this process, or nothing when it cannot be read.
  virtual std::optional<std::int64_t> audit_session() = 0;
  // The dictionary of the session this process runs in, or nothing.
  virtual std::optional<SessionRow> current_session() = 0;
  // The list of every session, or nothing when the list is unavailable.
  virtual std::optional<std::vector<SessionListElement>> session_list() = 0;
};

class HostSessionFacts final : public SessionFacts {
 public:
  // The system's sources (sessions::system_session_list()).
  HostSessionFacts();
  // A given list; the audit session from logind when `audit_session_file`
  // is empty, else from that file.
  HostSessionFacts(std::shared_ptr<sessions::SessionListSource> list,
                   std::filesystem::path audit_session_file);
  std::uint32_t effective_uid() override;
  std::optional<std::int64_t> audit_session() override;
  std::optional<SessionRow> current_session() override;
  std::optional<std::vector<SessionListElement>> session_list() override;

 private:
  std::shared_ptr<sessions::SessionListSource> list_;
  std::filesystem::path audit_session_file_;
};

// The row of `list` whose audit id equals `asid` (the first such row).
std::optional<SessionRow> row_of_audit_session(const std::vector<SessionListElement>& list,
                                               std::int64_t asid);

}  // namespace linux_host::session_facts
