#include "linux-host/facilities/logind/session_list.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "linux-host/facilities/logind/logind.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::sessions {

namespace {

RowValue to_row_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // Above the signed range: kept as a number that fits no id.
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    default:
      return OtherValue{};
  }
}

#ifdef PELM_TEST_HOOKS
// Reads a whole file opened without following a link, when its owner and
// mode make it trustworthy.
std::optional<std::string> read_trusted_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    std::string text;
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.clear();
        break;
      }
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}
#endif

}  // namespace

std::optional<std::vector<SessionListElement>> parse_session_list(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_array()) return std::nullopt;
  std::vector<SessionListElement> out;
  for (const boost::json::value& element : doc.get_array()) {
    if (!element.is_object()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    SessionRow row;
    for (const auto& item : element.get_object()) {
      row.insert_or_assign(std::string(item.key()), to_row_value(item.value()));
    }
    out.emplace_back(std::move(row));
  }
  return out;
}

#ifdef PELM_TEST_HOOKS
FileSessionList::FileSessionList()
    : FileSessionList(pelm_base::paths::system(pelm_base::paths::kHostSessionList)) {}

FileSessionList::FileSessionList(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<std::vector<SessionListElement>> FileSessionList::copy_session_list() {
  const auto text = read_trusted_file(path_);
  if (!text) return std::nullopt;
  return parse_session_list(*text);
}

StatConsole::StatConsole() : StatConsole(pelm_base::paths::system(pelm_base::paths::kDevConsole)) {}

StatConsole::StatConsole(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<ConsoleStatus> StatConsole::examine() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return ConsoleStatus{static_cast<std::uint32_t>(st.st_uid),
                       static_cast<std::int64_t>(st.st_ctim.tv_sec),
                       static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

#endif

bool system_sessions_from_logind() {
#ifdef PELM_TEST_HOOKS
  if (pelm_base::paths::test_root().empty()) return true;
  const char* logind = std::getenv("PELM_TEST_LOGIND");
  return logind != nullptr && std::string_view(logind) == "1";
#else
  return true;
#endif
}

std::shared_ptr<SessionListSource> system_session_list() {
#ifdef PELM_TEST_HOOKS
  if (!system_sessions_from_logind()) return std::make_shared<FileSessionList>();
#endif
  return std::make_shared<LogindSessionList>();
}

std::unique_ptr<ConsoleInspector> system_console() {
#ifdef PELM_TEST_HOOKS
  if (!system_sessions_from_logind()) return std::make_unique<StatConsole>();
#endif
  return std::make_unique<SeatConsole>();
}

std::optional<std::string> PasswdAccounts::account_name(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = 0;
  do {
    rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result);
  } while (rc == EINTR);
  if (rc != 0 || result == nullptr || result->pw_name == nullptr) return std::nullopt;
  return std::string(result->pw_name);
}

}  // namespace linux_host::sessions
