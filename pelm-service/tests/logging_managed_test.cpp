#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pelm-service/src/logging/logging.hpp"
#include "pelm-service/tests/logging_test_util.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace fs = std::filesystem;
namespace log = pelm_base::log;
using namespace pelm_service::logging;
using pelm_service::logging::testing::mode_of;
using pelm_service::logging::testing::read_file;
using pelm_service::logging::testing::run_in_child;
using pelm_service::logging::testing::split_lines;
using pelm_service::logging::testing::TempDir;
using pelm_service::logging::testing::write_file;

namespace {

// Whether `line` starts with a time like 2025-01-31T08:15:02.123456Z and a
// space; `rest` receives what follows the space.
bool split_time(const std::string& line, std::string& rest) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  rest = line.substr(shape.size());
  return true;
}

std::string refusal(const fs::path& path, std::string_view reason) {
  return "unsafe managed log entry " + path.string() + ": " + std::string(reason);
}

// Installs nothing and removes what a test installed, so every case starts
// from a process without a subscriber.
class ManagedLogging : public ::testing::Test {
 public:
  void SetUp() override { log::reset_for_tests(); }
  void TearDown() override { log::reset_for_tests(); }

  fs::path config() const { return dir_ / "pelm-service.json"; }
  fs::path logs() const { return dir_ / "logs"; }
  fs::path active() const { return logs() / "pelm-service.log"; }
  fs::path rotated(int n) const { return rotated_log_name(active(), n); }

  TempDir dir_;
};

// A subscriber that only says whether it was reached.
class Probe : public log::Subscriber {
 public:
  bool enabled(std::string_view, log::Level) const noexcept override { return true; }
  void record(const log::Event&) noexcept override {}
};

}  // namespace

TEST(LogPaths, ManagedLogLivesInLogsBesideTheConfiguration) {
  const struct {
    const char* config;
    const char* expected;
  } cases[] = {
      {"/Library/Application Support/ZedeVIV/pelm-service.json",
       "/Library/Application Support/ZedeVIV/logs/pelm-service.log"},
      {"pelm-service.json", "./logs/pelm-service.log"},
      {"", "./logs/pelm-service.log"},
      {"conf/x.json", "conf/logs/pelm-service.log"},
      {"/pelm-service.json", "/logs/pelm-service.log"},
  };
  for (const auto& c : cases) {
    auto p = managed_log_path(c.config);
    ASSERT_TRUE(p.has_value()) << c.config;
    EXPECT_EQ(p->string(), c.expected) << c.config;
  }
}

TEST_F(ManagedLogging, FreshStartWritesTheFirstLineAndKeepsFilesPrivate) {
  auto r = [&] {
    pelm_service::scoped_state::ScopedUmask open_umask(0);
    return initialize_managed(config());
  }();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(active()), 0600u);
  const std::string text = read_file(active());
  std::string rest;
  ASSERT_TRUE(split_time(text, rest)) << text;
  EXPECT_EQ(rest, " INFO managed service logging initialized path=" + active().string() +
                      " max_file_bytes=4194304 archives=4\n");

  // A second set-up of either form fails and leaves the first in place.
  TempDir other;
  auto again = initialize_managed(other / "pelm-service.json");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), log::kAlreadyInstalled);
  auto console = initialize_console();
  ASSERT_FALSE(console.has_value());
  EXPECT_EQ(console.error().to_string(), log::kAlreadyInstalled);
  PELM_INFO("pelm_service::cli", "still here");
  EXPECT_NE(read_file(active()).find(" INFO still here\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(other / "logs" / "pelm-service.log.1"));
}

TEST_F(ManagedLogging, DefaultFilterPassesServiceAndAgentInfoOnly) {
  ASSERT_TRUE(initialize_managed(config()).has_value());
  PELM_DEBUG("pelm_service::runtime", "debug hidden");
  PELM_TRACE("pelm_service", "trace hidden");
  PELM_ERROR("tokio::runtime", "foreign hidden");
  PELM_ERROR("pelm_servicex", "prefix hidden");
  PELM_INFO("pelm_agent::ui::launcher", "agent shown", {"n", 1});
  PELM_WARN("pelm_service::backend", "service shown");
  log::bridge_record(log::Level::Info, "pelm_service::native", "bridged shown", "sink.cc", 7);
  log::bridge_record(log::Level::Error, "webrtc", "bridged foreign hidden");
  {
    log::SpanGuard span("attempt", {{"id", log::display("a-1")}});
    PELM_ERROR("pelm_service::rc", "in span");
  }
  const auto lines = split_lines(read_file(active()));
  ASSERT_EQ(lines.size(), 5u) << read_file(active());
  // Line 0 is the start-up line; the rest follow in order.
  EXPECT_EQ(lines[1].substr(28), " INFO agent shown n=1");
  EXPECT_EQ(lines[2].substr(28), " WARN service shown");
  EXPECT_EQ(lines[3].substr(28), " INFO bridged shown");
  EXPECT_EQ(lines[4].substr(28), "ERROR attempt{id=a-1}: in span");
}

TEST_F(ManagedLogging, BareConfigFileNameUsesTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto r = initialize_managed("pelm-service.json");
  fs::current_path(before);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(read_file(active()).find("path=./logs/pelm-service.log "), std::string::npos);
}

TEST_F(ManagedLogging, OversizedStartFileIsTrimmedThenRotatedAtOnce) {
  fs::create_directory(logs());
  ::chmod(logs().c_str(), 0700);
  std::string content;
  for (int i = 0; content.size() < 5u * 1024 * 1024; ++i)
    content += "old line " + std::to_string(i) + "\n";
  write_file(active(), content);
  write_file(rotated(2), std::string(kMaxLogFileBytes + 10, 'z'));
  ASSERT_TRUE(initialize_managed(config()).has_value());
  EXPECT_TRUE(read_file(rotated(1)) == content.substr(content.size() - kMaxLogFileBytes));
  EXPECT_EQ(fs::file_size(rotated(3)), kMaxLogFileBytes);  // trimmed, then shifted
  const auto lines = split_lines(read_file(active()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("managed service logging initialized"), std::string::npos);
}

TEST_F(ManagedLogging, UnsafeEntriesRefuseTheStartAndInstallNothing) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(ManagedLogging&)> setup;
    std::function<std::string(ManagedLogging&)> error;
    bool needs_root;
  };
  auto private_logs = [](ManagedLogging& t) {
    fs::create_directory(t.logs());
    ::chmod(t.logs().c_str(), 0700);
  };
  const Case cases[] = {
      {"symlinked active file",
       [&](ManagedLogging& t) {
         private_logs(t);
         write_file(t.dir_ / "target", "");
         fs::create_symlink(t.dir_ / "target", t.active());
       },
       [](ManagedLogging& t) { return refusal(t.active(), kNotRegularFile); }, false},
      {"second hard link on .3",
       [&](ManagedLogging& t) {
         private_logs(t);
         write_file(t.rotated(3), "three");
         fs::create_hard_link(t.rotated(3), t.logs() / "alias");
       },
       [](ManagedLogging& t) { return refusal(t.rotated(3), kFileHardLinked); }, false},
      {"foreign owner of .2",
       [&](ManagedLogging& t) {
         private_logs(t);
         write_file(t.rotated(2), "two");
         ASSERT_EQ(::chown(t.rotated(2).c_str(), 65534, 65534), 0);
       },
       [](ManagedLogging& t) { return refusal(t.rotated(2), kFileNotOwned); }, true},
      {"logs open to everyone",
       [](ManagedLogging& t) {
         fs::create_directory(t.logs());
         ::chmod(t.logs().c_str(), 0777);
       },
       [](ManagedLogging& t) { return refusal(t.logs(), kParentWritable); }, false},
      {"logs as a symlink",
       [](ManagedLogging& t) {
         fs::create_directory(t.dir_ / "real");
         ::chmod((t.dir_ / "real").c_str(), 0700);
         fs::create_directory_symlink(t.dir_ / "real", t.logs());
       },
       [](ManagedLogging& t) { return refusal(t.logs(), kParentNotDirectory); }, false},
      {"logs owned by another user",
       [](ManagedLogging& t) {
         fs::create_directory(t.logs());
         ::chmod(t.logs().c_str(), 0700);
         ASSERT_EQ(::chown(t.logs().c_str(), 65534, 65534), 0);
       },
       [](ManagedLogging& t) { return refusal(t.logs(), kParentNotOwned); }, true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    log::reset_for_tests();
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    c.setup(*this);
    auto r = initialize_managed(config());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error(*this)) << c.name;
    EXPECT_TRUE(log::install(std::make_shared<Probe>()).has_value()) << c.name;
  }
}

TEST_F(ManagedLogging, ManyThreadsWriteWholeLinesAcrossRotations) {
  ASSERT_TRUE(initialize_managed(config()).has_value());
  constexpr int kThreads = 8;
  constexpr int kEvents = 10000;
  const std::string padding(96, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i)
        PELM_INFO("pelm_service::load", "load event", {"thread", t}, {"seq", i}, {"pad", padding});
    });
  }
  for (auto& th : threads) th.join();

  // About 13 MB in all: rotated more than once, and nothing dropped yet.
  ASSERT_TRUE(fs::exists(rotated(2)));
  ASSERT_FALSE(fs::exists(rotated(4)));
  const std::string pad_field = " pad=\"" + padding + "\"";
  std::map<int, std::vector<bool>> seen;
  for (int t = 0; t < kThreads; ++t) seen[t].assign(kEvents, false);
  int lines = 0;
  for (int n = 4; n >= 0; --n) {
    const fs::path file = n == 0 ? active() : rotated(n);
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), kMaxLogFileBytes) << file;
    const std::string text = read_file(file);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
    for (const std::string& line : split_lines(text)) {
      if (line.find("managed service logging initialized") != std::string::npos) continue;
      std::string rest;
      ASSERT_TRUE(split_time(line, rest)) << line;
      int t = -1;
      int seq = -1;
      int used = 0;
      ASSERT_EQ(std::sscanf(rest.c_str(), " INFO load event thread=%d seq=%d%n", &t, &seq, &used),
                2)
          << line;
      ASSERT_EQ(rest.substr(static_cast<std::size_t>(used)), pad_field) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads && seq >= 0 && seq < kEvents) << line;
      ASSERT_FALSE(seen[t][seq]) << line;
      seen[t][seq] = true;
      ++lines;
    }
  }
  EXPECT_EQ(lines, kThreads * kEvents);
}

TEST_F(ManagedLogging, OverlongEventIsCutInTheFile) {
  ASSERT_TRUE(initialize_managed(config()).has_value());
  const std::string huge(100000, 'h');
  PELM_INFO("pelm_service::x", "big", {"blob", log::display(huge)});
  PELM_INFO("pelm_service::x", "after");
  const auto lines = split_lines(read_file(active()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size() + 1, kMaxEventBytes);
  EXPECT_TRUE(lines[1].ends_with("hhh [event truncated]"));
  EXPECT_TRUE(lines[2].ends_with(" INFO after"));
}

// The console form writes to standard output, so each case runs in a child
// whose output the test reads, through a pipe or a terminal. Colour codes go
// only to a terminal, and not there either when NO_COLOR says so.
TEST(ConsoleLogging, FilterVariableAndNoColor) {
  struct Case {
    const char* filter;    // nullptr: unset
    const char* no_color;  // nullptr: unset
    bool terminal;
    bool debug_shown;
    bool coloured;
  };
  const Case cases[] = {
      {nullptr, "1", true, false, false},
      {"pelm_service=debug", "1", false, true, false},
      {"not a filter!", "1", false, false, false},  // unparsable: the default, no error
      {nullptr, "", true, false, true},
      {nullptr, nullptr, true, false, true},
      {nullptr, nullptr, false, false, false},
      {nullptr, "", false, false, false},
  };
  for (const Case& c : cases) {
    std::string out;
    int status = -1;
    run_in_child(
        [&] {
          log::reset_for_tests();
          if (c.filter)
            ::setenv("PELM_LOG", c.filter, 1);
          else
            ::unsetenv("PELM_LOG");
          if (c.no_color)
            ::setenv("NO_COLOR", c.no_color, 1);
          else
            ::unsetenv("NO_COLOR");
          if (!initialize_console()) return 3;
          PELM_DEBUG("pelm_service::cli", "debug line");
          PELM_INFO("pelm_service::cli", "info line", {"path", log::display("/a b")},
                    {"name", "x"});
          PELM_INFO("other_crate", "foreign line");
          return 0;
        },
        out, status, c.terminal);
    ASSERT_EQ(status, 0) << (c.filter ? c.filter : "-");
    EXPECT_EQ(out.find("debug line") != std::string::npos, c.debug_shown) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
    EXPECT_EQ(out.find("foreign line"), std::string::npos) << out;
    if (!c.coloured) {
      const auto lines = split_lines(out);
      ASSERT_FALSE(lines.empty());
      std::string rest;
      ASSERT_TRUE(split_time(lines.back(), rest)) << out;
      EXPECT_EQ(rest, " INFO info line path=/a b name=\"x\"") << out;
    }
  }
}
