#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "linux-host/facilities/logind/session_list.hpp"
#include "pelm-service/src/platform/macos_sessions.hpp"

namespace hs = linux_host::sessions;
namespace ms = pelm_service::platform::macos_sessions;
using pelm_service::protocol::DiscoveredSession;
using pelm_service::protocol::SessionState;

namespace {

using Strings = std::vector<std::string>;

class FakeAccounts final : public hs::AccountDirectory {
 public:
  std::map<std::uint32_t, std::string> names = {{0, "root"}, {501, "alice"}, {502, "bob"}};
  std::optional<std::string> account_name(std::uint32_t uid) override {
    const auto it = names.find(uid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

class FixtureList final : public hs::SessionListSource {
 public:
  std::optional<std::string> json;
  std::optional<std::vector<hs::SessionListElement>> copy_session_list() override {
    if (!json) return std::nullopt;
    return hs::parse_session_list(*json);
  }
};

class FakeConsole final : public hs::ConsoleInspector {
 public:
  std::optional<hs::ConsoleStatus> status;
  std::optional<hs::ConsoleStatus> examine() override { return status; }
};

// Answers for each logind id; records what it was asked.
class FakeWayland final : public ms::WaylandBackends {
 public:
  std::map<std::string, std::string, std::less<>> refusals;
  Strings asked;
  std::string refusal(std::string_view logind_id) override {
    asked.emplace_back(logind_id);
    const auto it = refusals.find(logind_id);
    return it == refusals.end() ? "" : it->second;
  }
};

struct Discovery {
  FixtureList list;
  FakeConsole console;
  FakeAccounts accounts;
  FakeWayland wayland;
  std::vector<DiscoveredSession> run() {
    return ms::discover_sessions({list, console, accounts, &wayland});
  }
  std::vector<DiscoveredSession> run(std::string json) {
    list.json = std::move(json);
    return run();
  }
};

std::string row(std::uint32_t id, std::uint32_t uid, std::string name, bool console,
                std::string extra = "") {
  return "{\"kCGSSessionIDKey\":" + std::to_string(id) +
         ",\"kCGSSessionUserIDKey\":" + std::to_string(uid) + ",\"kCGSSessionUserNameKey\":\"" +
         name + "\",\"kCGSSessionOnConsoleKey\":" + (console ? "true" : "false") +
         ",\"kCGSessionLoginDoneKey\":true" + extra + "}";
}

Strings ids(const std::vector<DiscoveredSession>& sessions) {
  Strings out;
  for (const auto& s : sessions) out.push_back(s.os_session_id);
  return out;
}

TEST(SessionDiscovery, UserSessionRowMapsToTheFullRecord) {
  Discovery d;
  const auto sessions = d.run(
      R"([{"kCGSSessionIDKey":257,"kCGSSessionUserIDKey":501,"kCGSSessionUserNameKey":" Alice ",)"
      R"("kCGSessionLongUserNameKey":"Alice Liddell","kCGSSessionOnConsoleKey":true,)"
      R"("kCGSessionLoginDoneKey":1,"CGSSessionScreenIsLocked":0}])");
  ASSERT_EQ(sessions.size(), 1u);
  DiscoveredSession expected;
  expected.os_session_id = "macos:cgs:257";
  expected.os_session_generation = "macos:cgs:257:501:alice:aqua";
  expected.username = "Alice";
  expected.display_name = "Alice Liddell";
  expected.protocol = "console";
  expected.capabilities = {"video", "audio", "input", "clipboard"};
  expected.available_roles = {"rc"};
  expected.cgs_session_id = 257;
  expected.uid = 501;
  expected.on_console = true;
  expected.state = SessionState::available;
  EXPECT_EQ(sessions[0], expected);
}

TEST(SessionDiscovery, StatesFromLoginDoneAndScreenLock) {
  struct Case {
    std::string extra;
    SessionState state;
    Strings capabilities;
    Strings roles;
  };
  const Case cases[] = {
      {R"(,"kCGSessionLoginDoneKey":false)", SessionState::discovered, {}, {}},
      {R"(,"kCGSessionLoginDoneKey":0)", SessionState::discovered, {}, {}},
      {R"(,"CGSSessionScreenIsLocked":true)", SessionState::locked, {"video", "input"}, {"rc"}},
      {R"(,"CGSSessionScreenIsLocked":7)", SessionState::locked, {"video", "input"}, {"rc"}},
      {R"(,"CGSSessionScreenIsLocked":"yes")",
       SessionState::available,
       {"video", "audio", "input", "clipboard"},
       {"rc"}},
  };
  for (const Case& c : cases) {
    Discovery d;
    // Start from a row without the login-done key: it counts as logged in.
    const std::string json =
        "[{\"kCGSSessionIDKey\":257,\"kCGSSessionUserIDKey\":501,"
        "\"kCGSSessionUserNameKey\":\"alice\"" +
        c.extra + "}]";
    const auto sessions = d.run(json);
    ASSERT_EQ(sessions.size(), 1u) << json;
    EXPECT_EQ(sessions[0].state, c.state) << json;
    EXPECT_EQ(sessions[0].capabilities, c.capabilities) << json;
    EXPECT_EQ(sessions[0].available_roles, c.roles) << json;
    EXPECT_EQ(sessions[0].protocol, "unknown");  // not on the console
  }
}

// A Wayland desktop is asked for its backend: one that has none is
// unsupported with nothing to offer (also a login window), one that has one
// is mapped as any desktop. X11 desktops and closing ones are not asked.
TEST(SessionDiscovery, AWaylandDesktopWithoutBackendIsUnsupported) {
  Discovery d;
  d.wayland.refusals = {{"7", "no backend here"}, {"9", "nor here"}};
  auto logind = [](std::string id, std::string type, bool closing = false) {
    return R"(,"linux.logind.id":")" + id + R"(","linux.logind.type":")" + type + "\"" +
           (closing ? R"(,"kCGSSessionIsLoggingOutKey":true)" : "");
  };
  const auto sessions = d.run("[" + row(7, 501, "alice", true, logind("7", "wayland")) + "," +
                              row(8, 502, "bob", false, logind("8", "wayland")) + "," +
                              row(9, 0, "root", false, logind("9", "wayland")) + "," +
                              row(10, 503, "carol", false, logind("10", "x11")) + "," +
                              row(11, 504, "dave", false, logind("11", "wayland", true)) + "]");
  EXPECT_EQ(d.wayland.asked, (Strings{"7", "8", "9"}));
  auto find = [&](std::string id) -> const DiscoveredSession& {
    for (const auto& s : sessions) {
      if (s.os_session_id == "macos:cgs:" + id) return s;
    }
    static const DiscoveredSession none;
    ADD_FAILURE() << "no session " << id;
    return none;
  };
  const auto& alice = find("7");
  EXPECT_EQ(alice.state, SessionState::unsupported);
  EXPECT_TRUE(alice.capabilities.empty());
  EXPECT_TRUE(alice.available_roles.empty());
  EXPECT_EQ(alice.unsupported_reason, "no backend here");
  EXPECT_TRUE(alice.wayland);
  EXPECT_EQ(alice.username, "alice");
  const auto& bob = find("8");
  EXPECT_EQ(bob.state, SessionState::available);
  EXPECT_EQ(bob.available_roles, Strings{"rc"});
  EXPECT_TRUE(bob.unsupported_reason.empty());
  const auto& greeter = find("9");
  EXPECT_TRUE(greeter.login);
  EXPECT_EQ(greeter.state, SessionState::unsupported);
  EXPECT_TRUE(greeter.capabilities.empty());
  EXPECT_EQ(find("10").state, SessionState::available);
}

TEST(SessionDiscovery, DuplicateSessionIdKeepsTheOneOnTheConsole) {
  for (const bool console_first : {true, false}) {
    Discovery d;
    const std::string on = row(257, 501, "alice", true);
    const std::string off = row(257, 502, "bob", false);
    const auto sessions = d.run("[" + (console_first ? on + "," + off : off + "," + on) + "]");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].username, "alice");
    EXPECT_TRUE(sessions[0].on_console);
  }
}

TEST(SessionDiscovery, RowsLeftOutAndLoginWindows) {
  Discovery d;
  const auto sessions =
      d.run("[" + row(10, 499, "low", true) + "," + row(11, 600, "_spotlight", true) + "," +
            row(12, 601, "   ", true) + "," + row(0, 501, "zero", true) + "," +
            row(13, 602, "gone", true, R"(,"kCGSSessionIsLoggingOutKey":1)") + "," +
            row(14, 0, "someone", false) + "," + row(15, 88, "  ROOT  ", false) + "," +
            row(16, 89, "_windowserver", true) + "]");
  EXPECT_EQ(ids(sessions), (Strings{"macos:cgs:16", "macos:cgs:14", "macos:cgs:15"}));
  for (const auto& s : sessions) {
    EXPECT_TRUE(s.login);
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(s.username, "");
    EXPECT_EQ(s.display_name, "macOS Login Window");
    EXPECT_EQ(s.protocol, "greeter");
    EXPECT_EQ(s.state, SessionState::login_screen);
  }
  EXPECT_EQ(sessions[0].capabilities, (Strings{"video", "input"}));  // on the console
  EXPECT_EQ(sessions[0].available_roles, (Strings{"rc"}));
  EXPECT_TRUE(sessions[1].capabilities.empty());
  EXPECT_TRUE(sessions[1].available_roles.empty());
  EXPECT_EQ(sessions[2].os_session_generation, "macos:cgs:15:88:root:loginwindow");
}

TEST(SessionDiscovery, LoginWindowRowKeepsItsUidInTheGeneration) {
  Discovery d;
  const auto sessions = d.run("[" + row(300, 88, "loginwindow", true) + "]");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].os_session_generation, "macos:cgs:300:88:loginwindow:loginwindow");
  EXPECT_EQ(sessions[0].uid, 0u);
}

TEST(SessionDiscovery, UnknownNameWithoutAccountBecomesTheUid) {
  Discovery d;
  const auto sessions = d.run(
      R"([{"kCGSSessionIDKey":400,"kCGSSessionUserIDKey":777,"kCGSSessionUserNameKey":"UNKNOWN"},)"
      R"({"kCGSSessionIDKey":401,"kCGSSessionUserIDKey":501,"kCGSSessionUserNameKey":""},)"
      R"({"kCGSSessionIDKey":402,"kCGSSessionUserIDKey":502,"kCGSessionLongUserNameKey":""}])");
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].username, "777");
  EXPECT_EQ(sessions[0].display_name, "777");
  EXPECT_EQ(sessions[0].os_session_generation, "macos:cgs:400:777:777:aqua");
  EXPECT_EQ(sessions[1].username, "alice");  // the account name of 501
  EXPECT_EQ(sessions[2].display_name, "bob");
}

TEST(SessionDiscovery, OrderConsoleFirstThenLoginWindowThenId) {
  Discovery d;
  const auto sessions = d.run("[" + row(900, 501, "alice", false) + "," +
                              row(50, 0, "root", false) + "," + row(700, 502, "bob", true) + "," +
                              row(800, 0, "root", true) + "," + row(20, 503, "carol", false) + "]");
  EXPECT_EQ(ids(sessions), (Strings{"macos:cgs:800", "macos:cgs:700", "macos:cgs:50",
                                    "macos:cgs:20", "macos:cgs:900"}));
}

TEST(SessionDiscovery, UnusableIdsAreDropped) {
  Discovery d;
  d.console.status = hs::ConsoleStatus{0, 1700000000, 5};
  // Every row unusable: no row collected, so the console fallback applies.
  const auto sessions =
      d.run(R"([{"kCGSSessionIDKey":-1,"kCGSSessionUserIDKey":501,"kCGSSessionUserNameKey":"a"},)"
            R"({"kCGSSessionIDKey":4294967296,"kCGSSessionUserIDKey":501},)"
            R"({"kCGSSessionIDKey":"5","kCGSSessionUserIDKey":501},)"
            R"({"kCGSSessionIDKey":true,"kCGSSessionUserIDKey":501},)"
            R"({"kCGSSessionUserIDKey":501}, 3, "text"])");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].os_session_id, "macos:loginwindow");

  // The top of the range is a usable id.
  const auto top = d.run(R"([{"kCGSSessionIDKey":4294967295,"kCGSSessionUserIDKey":501}])");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].os_session_id, "macos:cgs:4294967295");
}

TEST(SessionDiscovery, AllRowsLoggingOutGiveAnEmptyList) {
  Discovery d;
  d.console.status = hs::ConsoleStatus{501, 1, 2};
  const auto sessions =
      d.run("[" + row(257, 501, "alice", true, R"(,"kCGSSessionIsLoggingOutKey":true)") + "]");
  EXPECT_TRUE(sessions.empty());
}

TEST(SessionDiscovery, ConsoleFallbacks) {
  struct Case {
    std::optional<std::string> json;  // the list, or unavailable
    std::optional<hs::ConsoleStatus> console;
    DiscoveredSession expected;
  };
  DiscoveredSession root_window;
  root_window.os_session_id = "macos:loginwindow";
  root_window.os_session_generation = "macos:loginwindow:1700000000:123456789";
  root_window.display_name = "macOS Login Window";
  root_window.protocol = "greeter";
  root_window.on_console = true;
  root_window.login = true;
  root_window.state = SessionState::login_screen;

  DiscoveredSession unavailable = root_window;
  unavailable.os_session_generation = "macos:loginwindow:unavailable";

  DiscoveredSession alice;
  alice.os_session_id = "macos:uid:501";
  alice.os_session_generation = "macos:console:501:alice:-5:0";
  alice.username = "alice";
  alice.display_name = "alice";
  alice.protocol = "console";
  alice.uid = 501;
  alice.on_console = true;
  alice.state = SessionState::discovered;

  DiscoveredSession nobody = alice;
  nobody.os_session_id = "macos:uid:4242";
  nobody.os_session_generation = "macos:console:4242:4242:7:8";
  nobody.username = nobody.display_name = "4242";
  nobody.uid = 4242;

  const Case cases[] = {
      {std::nullopt, hs::ConsoleStatus{0, 1700000000, 123456789}, root_window},
      {std::string("{}"), hs::ConsoleStatus{0, 1700000000, 123456789}, root_window},
      {std::string("not json"), std::nullopt, unavailable},
      {std::string("[]"), std::nullopt, unavailable},
      {std::nullopt, hs::ConsoleStatus{501, -5, 0}, alice},
      {std::nullopt, hs::ConsoleStatus{4242, 7, 8}, nobody},
  };
  for (const Case& c : cases) {
    Discovery d;
    d.list.json = c.json;
    d.console.status = c.console;
    const auto sessions = d.run();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], c.expected) << c.json.value_or("(no list)");
  }
}

TEST(SessionDiscovery, FixtureFileIsReadAtEveryPoll) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelm-discovery-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "session-list.json";
  hs::FileSessionList list(file);
  FakeConsole console;
  console.status = hs::ConsoleStatus{0, 1, 1};
  FakeAccounts accounts;
  auto poll = [&] { return ms::discover_sessions({list, console, accounts}); };

  EXPECT_EQ(ids(poll()), (Strings{"macos:loginwindow"}));  // no file yet
  std::ofstream(file) << "[" << row(257, 501, "alice", true) << "]";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(ids(poll()), (Strings{"macos:cgs:257"}));
  std::ofstream(file) << "[" << row(258, 502, "bob", true) << "]";
  EXPECT_EQ(ids(poll()), (Strings{"macos:cgs:258"}));
  // A list that others could have written is not believed.
  ::chmod(file.c_str(), 0666);
  EXPECT_EQ(ids(poll()), (Strings{"macos:loginwindow"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
