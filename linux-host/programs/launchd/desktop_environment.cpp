#include "linux-host/programs/launchd/desktop_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "linux-host/facilities/wayland/backend_probe.hpp"

namespace linux_host::launchd {

namespace {

constexpr std::size_t kEnvironLimit = 1 << 20;

std::optional<std::string> value_of(const Environment& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool exists(const std::string& path, mode_t type) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

std::optional<Environment> leader_environment(pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  const int fd = ::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The open file stays the process's it was opened for; its owner is that
  // process's user.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != uid)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  while (text.size() < kEnvironLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Environment env;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view item(text.data() + pos, end - pos);
    pos = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

Environment desktop_environment(const sessions::LogindSession& s, const std::string& home) {
  Environment env;
  env.emplace_back("XDG_SESSION_ID", s.id);
  if (!s.type.empty()) env.emplace_back("XDG_SESSION_TYPE", s.type);
  if (!s.klass.empty()) env.emplace_back("XDG_SESSION_CLASS", s.klass);
  if (!s.seat.empty()) env.emplace_back("XDG_SEAT", s.seat);
  if (s.type == "x11" && !s.display.empty()) env.emplace_back("DISPLAY", s.display);

  const auto leader = leader_environment(s.leader, static_cast<uid_t>(s.uid));
  const auto from_leader = [&](std::string_view key) -> std::optional<std::string> {
    if (!leader) return std::nullopt;
    auto v = value_of(*leader, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (auto xauthority = from_leader("XAUTHORITY")) {
    env.emplace_back("XAUTHORITY", *xauthority);
  } else if (!home.empty() && exists(home + "/.Xauthority", S_IFREG)) {
    env.emplace_back("XAUTHORITY", home + "/.Xauthority");
  }
  const std::string runtime = "/run/user/" + std::to_string(s.uid);
  const bool has_runtime = exists(runtime, S_IFDIR);
  if (has_runtime) env.emplace_back("XDG_RUNTIME_DIR", runtime);
  if (auto bus = from_leader("DBUS_SESSION_BUS_ADDRESS")) {
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus);
  } else if (has_runtime && exists(runtime + "/bus", S_IFSOCK)) {
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
  }
  if (s.type == "wayland") {
    if (auto name = from_leader("WAYLAND_DISPLAY")) {
      env.emplace_back("WAYLAND_DISPLAY", *name);
    } else if (has_runtime) {
      const std::string socket = wayland::find_wayland_socket("", runtime);
      if (!socket.empty()) env.emplace_back("WAYLAND_DISPLAY", socket.substr(runtime.size() + 1));
    }
  }
  return env;
}

std::optional<sessions::LogindSession> desktop_of(const Domain& domain) {
  switch (domain.kind) {
    case Domain::Kind::gui:
      return sessions::gui_session_of(static_cast<std::uint32_t>(domain.uid));
    case Domain::Kind::login_window:
      return sessions::greeter_session();
    case Domain::Kind::system:
      break;
  }
  return std::nullopt;
}

}  // namespace linux_host::launchd
