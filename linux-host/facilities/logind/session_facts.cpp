#include "linux-host/facilities/logind/session_facts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "linux-host/facilities/logind/logind.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::session_facts {

namespace {

constexpr std::int64_t kNoAuditSession = 4294967295;

}  // namespace

HostSessionFacts::HostSessionFacts()
    : HostSessionFacts(sessions::system_session_list(),
                       sessions::system_sessions_from_logind()
                           ? std::filesystem::path()
                           : pelm_base::paths::system(pelm_base::paths::kProcSelfSessionId)) {}

HostSessionFacts::HostSessionFacts(std::shared_ptr<sessions::SessionListSource> list,
                                   std::filesystem::path audit_session_file)
    : list_(std::move(list)), audit_session_file_(std::move(audit_session_file)) {}

std::uint32_t HostSessionFacts::effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::int64_t> HostSessionFacts::audit_session() {
  if (audit_session_file_.empty()) {
    const auto id = sessions::own_session_id();
    if (!id) return std::nullopt;
    const std::uint32_t number = sessions::session_number(*id);
    if (number == 0) return std::nullopt;
    return std::int64_t{number};
  }
  const int fd = ::open(audit_session_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  ssize_t n = 0;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(buf, buf + len, value);
  if (ec != std::errc() || end != buf + len || value == kNoAuditSession) return std::nullopt;
  return value;
}

std::optional<SessionRow> row_of_audit_session(const std::vector<SessionListElement>& list,
                                               std::int64_t asid) {
  for (const auto& element : list) {
    if (!element) continue;
    const auto it = element->find("kCGSSessionAuditIDKey");
    if (it == element->end()) continue;
    if (const auto* v = std::get_if<std::int64_t>(&it->second); v && *v == asid) return *element;
  }
  return std::nullopt;
}

std::optional<SessionRow> HostSessionFacts::current_session() {
  const auto asid = audit_session();
  if (!asid) return std::nullopt;
  const auto list = list_->copy_session_list();
  if (!list) return std::nullopt;
  return row_of_audit_session(*list, *asid);
}

std::optional<std::vector<SessionListElement>> HostSessionFacts::session_list() {
  return list_->copy_session_list();
}

}  // namespace linux_host::session_facts
