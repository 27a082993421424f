// The backend of each Wayland session's compositor, asked as the session's
// user with the environment that the session's jobs get.
#include <pwd.h>

#include <vector>

#include "fmt/format.h"
#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/programs/launchd/desktop_environment.hpp"
#include "linux-host/session/backend_choice.hpp"
#include "pelm-service/src/platform/macos_sessions.hpp"

namespace pelm_service::platform::macos_sessions {

namespace {

// A compositor that answers is asked again after a few seconds; one that
// does not (stopped, restarting) every second, so that it is served as
// soon as it answers again.
constexpr auto kAnswerLife = std::chrono::seconds(5);
constexpr auto kRefusalLife = std::chrono::seconds(1);

std::chrono::steady_clock::duration life_of(const std::string& refusal) {
  return refusal.empty() ? std::chrono::steady_clock::duration(kAnswerLife)
                         : std::chrono::steady_clock::duration(kRefusalLife);
}

std::string ask(const linux_host::sessions::LogindSession& session) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(session.uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return "this Wayland session's user has no account";
  }
  const auto env = linux_host::launchd::desktop_environment(session, pw.pw_dir);
  const auto probe = linux_host::wayland::probe_as(static_cast<uid_t>(session.uid), pw.pw_gid,
                                                   linux_host::wayland::endpoints_of(env));
  return linux_host::session::refusal_of(probe);
}

}  // namespace

std::string LogindWaylandBackends::refusal(std::string_view logind_id) {
  const auto session = linux_host::sessions::logind_session(logind_id);
  if (!session) return "";
  const std::string incarnation = fmt::format("{}.{}", session->created_usec, session->leader);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  auto it = answers_.find(logind_id);
  if (it != answers_.end() && it->second.incarnation == incarnation &&
      now - it->second.taken < life_of(it->second.refusal)) {
    return it->second.refusal;
  }
  // Sessions that are gone leave with the next answer for another one.
  std::erase_if(answers_, [&](const auto& kv) {
    return now - kv.second.taken >= life_of(kv.second.refusal);
  });
  Answer answer{incarnation, ask(*session), std::chrono::steady_clock::now()};
  std::string refusal = answer.refusal;
  answers_.insert_or_assign(std::string(logind_id), std::move(answer));
  return refusal;
}

}  // namespace pelm_service::platform::macos_sessions
