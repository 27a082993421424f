// Session discovery over logind: the product's reader (sd-login and logind's
// state files) in a child process with a mount namespace of its own and a
// tmpfs on /run/systemd. The test writes files in logind's format there
// (through the child's /proc/<pid>/root), and between polls adds, changes
// and removes sessions; the child answers each poll with what discovery found
// and the sessions the catalog publishes to the backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "linux-host/facilities/logind/logind.hpp"
#include "pelm-service/src/platform/macos_sessions.hpp"
#include "pelm-service/src/state/session_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = linux_host::sessions;
namespace ms = pelm_service::platform::macos_sessions;
namespace json = boost::json;

// Reads one line from `fd`.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

json::object describe(const pelm_service::protocol::DiscoveredSession& s) {
  json::array caps;
  for (const auto& c : s.capabilities) caps.emplace_back(c);
  return {{"id", s.os_session_id},
          {"generation", s.os_session_generation},
          {"username", s.username},
          {"protocol", s.protocol},
          {"state", std::string(pelm_service::protocol::to_string(s.state))},
          {"on_console", s.on_console},
          {"login", s.login},
          {"wayland", s.wayland},
          {"uid", s.uid ? json::value(std::int64_t{*s.uid}) : json::value(nullptr)},
          {"capabilities", std::move(caps)}};
}

// No Wayland compositor runs here: every Wayland desktop lacks a backend.
class NoCompositor final : public ms::WaylandBackends {
 public:
  std::string refusal(std::string_view) override { return "no compositor"; }
};

// The child: answers "poll" with discovery and the catalog, "gui <uid>"
// with the desktop of that user's gui domain, "greeter" with the login
// window's, until its input ends.
[[noreturn]] void serve(int in, int out) {
  hs::LogindSessionList list;
  hs::SeatConsole console;
  hs::PasswdAccounts accounts;
  NoCompositor wayland;
  pelm_service::state::SessionCatalog catalog;
  while (true) {
    const std::string command = read_line(in);
    if (command.empty()) ::_exit(0);
    json::object answer;
    if (command == "poll") {
      json::array found;
      auto sessions = ms::discover_sessions({list, console, accounts, &wayland});
      for (const auto& s : sessions) found.push_back(describe(s));
      answer["discovered"] = std::move(found);
      answer["changed"] = catalog.reconcile(std::move(sessions));
      json::array published;
      for (const auto& view : catalog.snapshot().sessions) {
        published.push_back(json::parse(pelm_service::state::to_json(view)));
      }
      answer["published"] = std::move(published);
    } else {
      std::optional<hs::LogindSession> s;
      if (command.rfind("gui ", 0) == 0) {
        s = hs::gui_session_of(static_cast<std::uint32_t>(std::stoul(command.substr(4))));
      } else {
        s = hs::greeter_session();
      }
      if (s) {
        answer = {{"id", s->id},      {"display", s->display}, {"leader", s->leader},
                  {"type", s->type},  {"vt", s->vt},           {"remote", s->remote},
                  {"seat", s->seat},  {"user", s->user_name},  {"created", s->created_usec},
                  {"class", s->klass}};
      }
    }
    write_line(out, json::serialize(answer));
  }
}

class LogindNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    int to_child[2];
    int from_child[2];
    int ready[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(ready[0]);
      // The child's own mounts: nothing it mounts reaches the machine.
      std::string status = "ok";
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        status = "unshare";
      } else if (::access("/run/systemd", F_OK) == 0) {
        if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) status = "mount";
      } else if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                 ::mkdir("/run/systemd", 0755) != 0) {
        status = "mount";
      }
      if (status == "ok") {
        for (const char* d :
             {"/run/systemd/sessions", "/run/systemd/seats", "/run/systemd/users"}) {
          if (::mkdir(d, 0755) != 0) status = "mkdir";
        }
      }
      write_line(ready[1], status);
      if (status != "ok") ::_exit(1);
      serve(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(ready[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    const std::string status = read_line(ready[0]);
    ::close(ready[0]);
    if (status != "ok") GTEST_SKIP() << "no private mount namespace here (" << status << ")";
    root_ = fs::path("/proc") / std::to_string(pid_) / "root/run/systemd";
  }

  void TearDown() override {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
  }

  json::object ask(const std::string& command) {
    write_line(to_, command);
    const std::string line = read_line(from_);
    return json::parse(line).as_object();
  }

  void put(const std::string& relative, const std::string& text) {
    // logind replaces its files by renaming a new one into place.
    const fs::path target = root_ / relative;
    const fs::path temp = target.string() + ".tmp-new";
    std::ofstream(temp) << "# This is private data. Do not parse.\n" << text;
    fs::rename(temp, target);
  }
  void remove(const std::string& relative) { fs::remove(root_ / relative); }

  static std::string session(const std::map<std::string, std::string>& fields) {
    std::string text;
    for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
    return text;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  fs::path root_;
};

std::map<std::string, std::string> x11_session(std::string uid, std::string user,
                                               std::string realtime) {
  return {{"UID", uid},        {"USER", user},     {"ACTIVE", "1"},        {"IS_DISPLAY", "1"},
          {"STATE", "active"}, {"REMOTE", "0"},    {"TYPE", "x11"},        {"ORIGINAL_TYPE", "x11"},
          {"CLASS", "user"},   {"SEAT", "seat0"},  {"TTY", "tty2"},        {"DISPLAY", ":7"},
          {"VTNR", "2"},       {"LEADER", "4242"}, {"REALTIME", realtime}, {"SERVICE", "lightdm"}};
}

// The session of a list (discovered ones have "id", published ones
// "os_session_id").
const json::object* find(const json::value& list, std::string_view id) {
  for (const auto& v : list.as_array()) {
    const auto& o = v.as_object();
    const auto* key = o.contains("id") ? o.if_contains("id") : o.if_contains("os_session_id");
    if (key != nullptr && key->is_string() && key->get_string() == id) return &o;
  }
  return nullptr;
}

std::vector<std::string> ids(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) {
    const auto& o = v.as_object();
    out.emplace_back(o.contains("id") ? o.at("id").as_string() : o.at("os_session_id").as_string());
  }
  return out;
}

TEST_F(LogindNamespace, SessionsAddedChangedAndRemovedBetweenPolls) {
  // Alice's X11 desktop active on seat0, the greeter beside it (an id
  // without audit), her remote shell, a lock screen and Bob's Wayland
  // desktop in the background.
  put("sessions/3", session(x11_session("1500", "alice", "1765000000000000")));
  auto greeter = x11_session("113", "Debian-gdm", "1764999000000000");
  greeter["CLASS"] = "greeter";
  greeter["ACTIVE"] = "0";
  greeter["STATE"] = "online";
  greeter["DISPLAY"] = ":6";
  greeter["VTNR"] = "1";
  put("sessions/c1", session(greeter));
  put("sessions/4", session({{"UID", "1500"},
                             {"USER", "alice"},
                             {"STATE", "online"},
                             {"REMOTE", "1"},
                             {"TYPE", "tty"},
                             {"CLASS", "user"},
                             {"REALTIME", "1765000100000000"}}));
  auto lock = x11_session("1500", "alice", "1765000200000000");
  lock["CLASS"] = "lock-screen";
  lock["ACTIVE"] = "0";
  put("sessions/8", session(lock));
  auto wayland = x11_session("1501", "bob", "1765000300000000");
  wayland["TYPE"] = "wayland";
  wayland["ACTIVE"] = "0";
  wayland["STATE"] = "online";
  wayland.erase("DISPLAY");
  put("sessions/9", session(wayland));
  put("seats/seat0", session({{"IS_SEAT0", "1"},
                              {"CAN_GRAPHICAL", "1"},
                              {"ACTIVE", "3"},
                              {"ACTIVE_UID", "1500"},
                              {"SESSIONS", "3 c1 8 9"},
                              {"UIDS", "1500 113 1501"}}));
  put("users/1500", session({{"NAME", "alice"},
                             {"STATE", "active"},
                             {"RUNTIME", "/run/user/1500"},
                             {"DISPLAY", "3"},
                             {"SESSIONS", "3 4 8"}}));

  auto first = ask("poll");
  const auto& found = first.at("discovered");
  ASSERT_EQ(ids(found),
            (std::vector<std::string>{"macos:cgs:3", "macos:cgs:2147483649", "macos:cgs:9"}))
      << json::serialize(first);
  const auto* alice = find(found, "macos:cgs:3");
  EXPECT_EQ(alice->at("username"), "alice");
  EXPECT_EQ(alice->at("protocol"), "console");
  EXPECT_EQ(alice->at("state"), "available");
  EXPECT_EQ(alice->at("on_console"), true);
  EXPECT_EQ(alice->at("wayland"), false);
  EXPECT_EQ(alice->at("uid"), 1500);
  EXPECT_EQ(alice->at("generation"), "macos:cgs:3:1500:alice:1765000000000000.4242:aqua");
  const auto* login = find(found, "macos:cgs:2147483649");
  EXPECT_EQ(login->at("login"), true);
  EXPECT_EQ(login->at("state"), "login_screen");
  EXPECT_EQ(login->at("uid"), 0);
  EXPECT_EQ(login->at("on_console"), false);
  const auto* bob = find(found, "macos:cgs:9");
  EXPECT_EQ(bob->at("wayland"), true);
  EXPECT_EQ(bob->at("protocol"), "unknown");
  EXPECT_EQ(bob->at("state"), "unsupported");
  EXPECT_TRUE(bob->at("capabilities").as_array().empty());

  // What the backend is sent: the catalog's views with generations of its own.
  const auto& published = first.at("published");
  ASSERT_EQ(published.as_array().size(), 3u);
  const auto* alice_view = find(published, "macos:cgs:3");
  ASSERT_NE(alice_view, nullptr);
  const auto alice_generation = alice_view->at("os_session_generation");
  EXPECT_EQ(alice_view->at("wayland"), false);
  EXPECT_EQ(find(published, "macos:cgs:9")->at("wayland"), true);
  EXPECT_EQ(find(published, "macos:cgs:9")->at("state"), "unsupported");
  EXPECT_TRUE(find(published, "macos:cgs:9")->at("available_roles").as_array().empty());

  // The desktop of each gui domain: Alice's active X11 session, not her
  // shell or her lock screen; the greeter's for the login window.
  auto gui = ask("gui 1500");
  EXPECT_EQ(gui.at("id"), "3");
  EXPECT_EQ(gui.at("display"), ":7");
  EXPECT_EQ(gui.at("leader"), 4242);
  EXPECT_EQ(gui.at("vt"), 2);
  EXPECT_EQ(gui.at("created"), std::int64_t{1765000000000000});
  EXPECT_EQ(ask("gui 1501").at("type"), "wayland");
  EXPECT_TRUE(ask("gui 1502").empty());
  EXPECT_EQ(ask("greeter").at("id"), "c1");

  // A second poll with nothing changed changes nothing.
  EXPECT_EQ(ask("poll").at("changed"), false);

  // Alice's desktop closes, Bob's becomes the active one.
  auto closing = x11_session("1500", "alice", "1765000000000000");
  closing["STATE"] = "closing";
  closing["ACTIVE"] = "0";
  put("sessions/3", session(closing));
  wayland["ACTIVE"] = "1";
  wayland["STATE"] = "active";
  put("sessions/9", session(wayland));
  put("seats/seat0",
      session(
          {{"IS_SEAT0", "1"}, {"ACTIVE", "9"}, {"ACTIVE_UID", "1501"}, {"SESSIONS", "3 c1 9"}}));
  auto second = ask("poll");
  EXPECT_EQ(second.at("changed"), true);
  EXPECT_EQ(ids(second.at("published")),
            (std::vector<std::string>{"macos:cgs:2147483649", "macos:cgs:9"}));
  EXPECT_EQ(find(second.at("published"), "macos:cgs:9")->at("on_console"), true);
  EXPECT_EQ(find(second.at("published"), "macos:cgs:9")->at("protocol"), "console");
  EXPECT_TRUE(ask("gui 1500").empty());

  // The id comes back for a new login of Alice's: a new incarnation, so a
  // new generation in the catalog.
  put("sessions/3", session(x11_session("1500", "alice", "1765009999000000")));
  put("seats/seat0",
      session(
          {{"IS_SEAT0", "1"}, {"ACTIVE", "3"}, {"ACTIVE_UID", "1500"}, {"SESSIONS", "3 c1 9"}}));
  auto third = ask("poll");
  const auto* again = find(third.at("published"), "macos:cgs:3");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->at("os_session_generation"), alice_generation);
  EXPECT_EQ(again->at("on_console"), true);

  // Everybody logs out: the login window of the console stands alone.
  for (const char* s : {"sessions/3", "sessions/c1", "sessions/4", "sessions/8", "sessions/9"}) {
    remove(s);
  }
  put("seats/seat0", session({{"IS_SEAT0", "1"}, {"SESSIONS", ""}}));
  auto last = ask("poll");
  ASSERT_EQ(ids(last.at("discovered")), (std::vector<std::string>{"macos:loginwindow"}));
  EXPECT_EQ(find(last.at("discovered"), "macos:loginwindow")->at("state"), "login_screen");
  EXPECT_EQ(ids(last.at("published")), (std::vector<std::string>{"macos:loginwindow"}));
}

TEST_F(LogindNamespace, BadOrPartialStateIsLeftOut) {
  // A session without a user, one with an id that maps to nothing, a file
  // that is no session id, and a valid one.
  put("sessions/5", session({{"STATE", "active"}, {"TYPE", "x11"}, {"CLASS", "user"}}));
  put("sessions/4294967295", session(x11_session("1500", "alice", "1")));
  put("sessions/7", session(x11_session("1500", "alice", "1765000000000000")));
  std::ofstream(root_ / "sessions/7.ref") << "";
  auto answer = ask("poll");
  EXPECT_EQ(ids(answer.at("discovered")), (std::vector<std::string>{"macos:cgs:7"}))
      << json::serialize(answer);
  // No seat file: nobody is on the console.
  EXPECT_EQ(find(answer.at("discovered"), "macos:cgs:7")->at("on_console"), false);
}

TEST(LogindIds, SessionNumbers) {
  EXPECT_EQ(hs::session_number("1"), 1u);
  EXPECT_EQ(hs::session_number("2147483647"), 2147483647u);
  EXPECT_EQ(hs::session_number("2147483648"), 0u);
  EXPECT_EQ(hs::session_number("c1"), 2147483649u);
  EXPECT_EQ(hs::session_number("c"), 0u);
  EXPECT_EQ(hs::session_number("c-1"), 0u);
  EXPECT_EQ(hs::session_number("../3"), 0u);
  EXPECT_EQ(hs::session_number(""), 0u);
  EXPECT_EQ(hs::session_number("3.ref"), 0u);
  EXPECT_FALSE(hs::logind_session("../../etc/passwd").has_value());
}

}  // namespace
