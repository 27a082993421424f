// The agent's log: where its file goes, the line layout, rotation and the
// folder cap, and the private modes of what it creates.
#include "pelm-agent/src/logging/agent_log.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace log = pelm_base::log;
namespace lg = pelm_agent::logging;

// A fresh directory of the test's own, removed with everything in it.
struct TempDir : pelm_base::test_support::TempDir {
  TempDir() : pelm_base::test_support::TempDir("agent-log-test") {}
};

void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, 'x');
}

std::uintmax_t size_of(const fs::path& p) { return fs::file_size(p); }

// A log file in a folder of the test's, without standard output.
struct Fixture {
  Fixture() : file(std::make_shared<lg::LogFile>([this] { return main; }, false)) {}
  TempDir dir;
  fs::path main = dir.path() / "agent-1" / "main.log";
  std::shared_ptr<lg::LogFile> file;
  void write(std::size_t n) { lg::AgentLogWriter(file).write(std::string(n, 'y')); }
};

TEST(AgentLogPath, BaseFolderFromTheEnvironment) {
  const auto p = [](const char* x, const char* h) { return lg::main_log_path(x, h, 42); };
  EXPECT_EQ(p("/state", "/home/ada"), fs::path("/state/ZedeVIV/logs/agent-42/main.log"));
  EXPECT_EQ(p("", "/home/ada"), fs::path("/home/ada/Library/Logs/ZedeVIV/logs/agent-42/main.log"));
  EXPECT_EQ(p(nullptr, "/home/ada"),
            fs::path("/home/ada/Library/Logs/ZedeVIV/logs/agent-42/main.log"));
  // A relative base writes no file, whatever HOME says.
  EXPECT_EQ(p("state", "/home/ada"), std::nullopt);
  EXPECT_EQ(p(nullptr, "home"), std::nullopt);
  EXPECT_EQ(p(nullptr, ""), std::nullopt);
  EXPECT_EQ(p(nullptr, nullptr), std::nullopt);
}

TEST(AgentLogFormat, LineLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // 14 December 2026 06:05:04.123 UTC.
  const auto when =
      sys_days(year(2026) / 12 / 14) + hours(6) + minutes(5) + seconds(4) + milliseconds(123);
  const log::Field fields[] = {
      {"delay_s", 2}, {"name", std::string_view("a \"b\"")}, {"path", log::display("/x y")}};
  log::Event ev{log::Level::Info,
                "pelm_agent::app",
                "next service connect attempt",
                fields,
                "/src/pelm-agent/src/app/main_loop.cpp",
                275,
                {}};
  std::string line;
  lg::format_event(line, ev, system_clock::time_point(when));
  EXPECT_EQ(line,
            "[14.12.26 06-05-04.123 main_loop.cpp:275 INFO] next service connect attempt "
            "delay_s=2 name=\"a \\\"b\\\"\" path=/x y\n");

  // Without a file or a line there is no location; back slashes cut too.
  log::Event bare{log::Level::Warn, "t", "m", {}, "", 0, {}};
  line.clear();
  lg::format_event(line, bare, system_clock::time_point(when));
  EXPECT_EQ(line, "[14.12.26 06-05-04.123 WARN] m\n");
  log::Event win{log::Level::Error, "t", "m", {}, "C:\\src\\a.cpp", 7, {}};
  line.clear();
  lg::format_event(line, win, system_clock::time_point(when));
  EXPECT_EQ(line, "[14.12.26 06-05-04.123 a.cpp:7 ERROR] m\n");

  // A wall clock before 1970 shows the epoch.
  line.clear();
  lg::append_local_time(line, system_clock::time_point(seconds(-5000) + milliseconds(250)));
  EXPECT_EQ(line, "[01.01.70 00-00-00.000 ");
}

TEST(AgentLogFile, PrivateModesAndNoLinkFollowed) {
  Fixture f;
  const mode_t old = ::umask(0);
  f.write(10);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(f.main.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.main.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(size_of(f.main), 10u);

  // A main.log that is a link to another file is never written through.
  Fixture g;
  fs::create_directories(g.main.parent_path());
  const fs::path victim = g.dir.path() / "victim";
  write_bytes(victim, 3);
  fs::create_symlink(victim, g.main);
  g.write(10);
  EXPECT_EQ(size_of(victim), 3u);
}

TEST(AgentLogFile, FirstLineRotatesAFullFileAndAnEmptyFileNeverRotates) {
  Fixture f;
  fs::create_directories(f.main.parent_path());
  write_bytes(f.main, lg::kRotateBytes);
  f.write(5);
  EXPECT_EQ(size_of(lg::rotated_path(f.main, 1)), lg::kRotateBytes);
  EXPECT_EQ(size_of(f.main), 5u);

  // A line that alone is larger than the threshold goes into an empty file.
  Fixture g;
  g.write(lg::kRotateBytes + 10);
  EXPECT_EQ(size_of(g.main), lg::kRotateBytes + 10);
  EXPECT_FALSE(fs::exists(lg::rotated_path(g.main, 1)));
  // The next one rotates it.
  g.write(1);
  EXPECT_EQ(size_of(lg::rotated_path(g.main, 1)), lg::kRotateBytes + 10);
  EXPECT_EQ(size_of(g.main), 1u);
}

TEST(AgentLogFile, RotationTakesTheNextFreeIndex) {
  Fixture f;
  fs::create_directories(f.main.parent_path());
  write_bytes(lg::rotated_path(f.main, 3), 10);
  write_bytes(lg::rotated_path(f.main, 7), 10);
  f.write(lg::kRotateBytes - 10);
  // Index 8 turns up after the listing: the rotation moves on to 9.
  write_bytes(lg::rotated_path(f.main, 8), 10);
  f.write(20);
  EXPECT_EQ(size_of(lg::rotated_path(f.main, 8)), 10u);
  EXPECT_EQ(size_of(lg::rotated_path(f.main, 9)), lg::kRotateBytes - 10);
  EXPECT_EQ(size_of(f.main), 20u);
  f.write(lg::kRotateBytes);
  EXPECT_EQ(size_of(lg::rotated_path(f.main, 10)), 20u);
}

TEST(AgentLogFile, ListingCountsOnlyRegularFilesOfTheRotatedForm) {
  TempDir dir;
  const fs::path main = dir.path() / "main.log";
  write_bytes(dir.path() / "main_2.log", 5);
  write_bytes(dir.path() / "main_007.log", 6);
  write_bytes(dir.path() / "main_4294967296.log", 1);  // beyond 32 bits
  write_bytes(dir.path() / "main_.log", 1);
  write_bytes(dir.path() / "main_1a.log", 1);
  write_bytes(dir.path() / "main_3.txt", 1);
  fs::create_directory(dir.path() / "main_5.log");
  fs::create_symlink(dir.path() / "main_2.log", dir.path() / "main_6.log");
  const auto listed = lg::list_rotated(main);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].index, 2u);
  EXPECT_EQ(listed[0].size, 5u);
  EXPECT_EQ(listed[1].index, 7u);
  EXPECT_EQ(listed[1].size, 6u);
  EXPECT_TRUE(lg::list_rotated(dir.path() / "missing" / "main.log").empty());
}

TEST(AgentLogFile, PruningDropsTheLowestIndicesFirst) {
  TempDir dir;
  const fs::path main = dir.path() / "main.log";
  write_bytes(main, 1000);
  // Nine files of 100000 bytes: 901000 in all.
  for (std::uint32_t i = 1; i <= 9; ++i) write_bytes(lg::rotated_path(main, i), 100000);
  fs::create_directory(dir.path() / "main_0.log");
  fs::create_symlink(main, dir.path() / "main_10.log");
  lg::prune(main);
  EXPECT_FALSE(fs::exists(lg::rotated_path(main, 1)));
  EXPECT_FALSE(fs::exists(lg::rotated_path(main, 2)));
  for (std::uint32_t i = 3; i <= 9; ++i) EXPECT_TRUE(fs::exists(lg::rotated_path(main, i)));
  EXPECT_TRUE(fs::is_directory(dir.path() / "main_0.log"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "main_10.log"));
  std::uintmax_t total = size_of(main);
  for (const auto& f : lg::list_rotated(main)) total += f.size;
  EXPECT_LE(total, lg::kFolderCapBytes);

  // A large main.log is never deleted, even above the cap.
  TempDir big;
  const fs::path big_main = big.path() / "main.log";
  write_bytes(big_main, lg::kFolderCapBytes + 1);
  write_bytes(lg::rotated_path(big_main, 1), 10);
  lg::prune(big_main);
  EXPECT_TRUE(fs::exists(big_main));
  EXPECT_FALSE(fs::exists(lg::rotated_path(big_main, 1)));
}

TEST(AgentLogFile, NoBaseNoFileAndTheNextLineTriesAgain) {
  TempDir dir;
  int calls = 0;
  std::optional<fs::path> where;
  auto file = std::make_shared<lg::LogFile>(
      [&]() {
        ++calls;
        return where;
      },
      false);
  EXPECT_EQ(lg::AgentLogWriter(file).write("abc"), 3u);
  EXPECT_EQ(calls, 1);
  where = dir.path() / "a" / "main.log";
  lg::AgentLogWriter(file).write("def");
  EXPECT_EQ(calls, 2);
  std::ifstream in(*where);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "def");
}

TEST(AgentLogFilter, DefaultAndEnvironment) {
  ::unsetenv("PELM_LOG");
  auto f = lg::filter_from_environment();
  struct Case {
    std::string_view target;
    log::Level level;
    bool shown;
  };
  // The project's own libraries log in the agent's process under their own
  // targets; their INFO lines belong in the agent log as much as the agent's.
  for (const Case& c : std::initializer_list<Case>{
           {"pelm_agent::app", log::Level::Info, true},
           {"pelm_agent::app", log::Level::Debug, false},
           {"pelm_platform::mac", log::Level::Info, true},         // permissions
           {"pelm_platform::input::mac", log::Level::Warn, true},  // login-window input
           {"pelm_media::encode", log::Level::Info, true},         // encoder bitrate
           {"pelm_media::audio::sck", log::Level::Info, true},     // audio capture
           {"native::webrtc", log::Level::Warn, true},             // the WebRTC library
           {"pelm_core::pacer", log::Level::Error, true},
           {"pelm_media::encode", log::Level::Debug, false},
           {"webrtc", log::Level::Error, false},  // not ours
           {"pelm_agentx", log::Level::Error, false},
           {"nativex::y", log::Level::Error, false},
       }) {
    EXPECT_EQ(f.enabled(c.target, c.level), c.shown) << c.target;
  }
  ::setenv("PELM_LOG", "pelm_agent=debug", 1);
  EXPECT_TRUE(lg::filter_from_environment().enabled("pelm_agent::session", log::Level::Debug));
  // The variable replaces the default whole: naming only the agent hides the
  // libraries again.
  ::setenv("PELM_LOG", "pelm_agent=info", 1);
  EXPECT_FALSE(lg::filter_from_environment().enabled("pelm_media::encode", log::Level::Info));
  ::setenv("PELM_LOG", "pelm_agent=loud", 1);
  EXPECT_FALSE(lg::filter_from_environment().enabled("pelm_agent::session", log::Level::Debug));
  ::unsetenv("PELM_LOG");
}

}  // namespace
