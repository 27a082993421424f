#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pelm-service/src/logging/logging.hpp"
#include "pelm-service/tests/logging_test_util.hpp"

namespace fs = std::filesystem;
namespace log = pelm_base::log;
using namespace pelm_service::logging;
using pelm_service::logging::testing::mode_of;
using pelm_service::logging::testing::read_file;
using pelm_service::logging::testing::TempDir;
using pelm_service::logging::testing::write_file;

namespace {

using Clock = std::chrono::system_clock;

// 2025-01-31T08:15:02.123456Z, plus a fraction of a microsecond that must be
// cut, not rounded.
Clock::time_point sample_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / January / 31} + hours{8} + minutes{15} + seconds{2} +
         microseconds{123456} + nanoseconds{999};
}

std::string line_of(const log::Event& event, bool colour = false,
                    Clock::time_point time = sample_time()) {
  std::string out;
  append_event_line(out, event, time, colour);
  return out;
}

log::Event event_of(log::Level level, std::string_view message, std::span<const log::Field> fields,
                    std::span<const log::SpanRecord> spans = {}) {
  return log::Event{level, "pelm_service::test", message, fields, __FILE__, 1, spans};
}

}  // namespace

TEST(LogLine, GoldenLineWithSpansAndEveryKindOfField) {
  const log::SpanRecord spans[] = {{"attempt", "id=\"a1\" n=2"}, {"gate", ""}};
  const log::Field fields[] = {{"path", log::display("/var/log/x y.log")},
                               {"text", "say \"hi\"\tnow\\\n"},
                               {"r#type", "rc"},
                               {"log.target", "hidden"},
                               {"count", 3u},
                               {"delta", -4},
                               {"ok", false}};
  EXPECT_EQ(line_of(event_of(log::Level::Warn, "gate denied", fields, spans)),
            "2025-01-31T08:15:02.123456Z  WARN attempt{id=\"a1\" n=2}:gate: gate denied "
            "path=/var/log/x y.log text=\"say \\\"hi\\\"\\tnow\\\\\\n\" type=\"rc\" count=3 "
            "delta=-4 ok=false\n");
}

TEST(LogLine, LevelsTakeFiveColumnsAndNoSpansWriteNothing) {
  const struct {
    log::Level level;
    const char* column;
  } cases[] = {{log::Level::Trace, "TRACE"},
               {log::Level::Debug, "DEBUG"},
               {log::Level::Info, " INFO"},
               {log::Level::Warn, " WARN"},
               {log::Level::Error, "ERROR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(event_of(c.level, "m", {})),
              std::string("2025-01-31T08:15:02.123456Z ") + c.column + " m\n");
  }
}

TEST(LogLine, TimeOutsideFourDigitYearsIsUnknown) {
  using namespace std::chrono;
  std::string out;
  append_event_time(out, sys_days{year{10000} / January / 1});
  EXPECT_EQ(out, "<unknown time>");
  out.clear();
  append_event_time(out, sys_days{year{1970} / January / 1});
  EXPECT_EQ(out, "1970-01-01T00:00:00.000000Z");
}

TEST(LogLine, ColourMarksTimeLevelSpansAndFieldNames) {
  const log::SpanRecord spans[] = {{"s", "a=1"}};
  const log::Field fields[] = {{"k", 1}};
  EXPECT_EQ(line_of(event_of(log::Level::Error, "m", fields, spans), true),
            "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[1ms\x1b[0m\x1b[1m{\x1b[0ma=1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
}

class LogEventWriter : public ::testing::Test {
 protected:
  LogEventWriter() : shared_(RotatingLog(dir_ / "pelm-service.log")) {}
  std::string contents() const { return read_file(dir_ / "pelm-service.log"); }

  TempDir dir_;
  SharedLog shared_;
};

TEST_F(LogEventWriter, AnEventOfExactlyTheCapIsStoredWhole) {
  std::string event(kMaxEventBytes - 1, 'a');
  event += '\n';
  {
    EventWriter w(shared_);
    EXPECT_EQ(w.write(event), event.size());
    EXPECT_FALSE(w.truncated());
  }
  EXPECT_EQ(contents(), event);
}

TEST_F(LogEventWriter, OneByteMoreIsCutAndMarked) {
  std::string event(kMaxEventBytes, 'b');
  event += '\n';
  {
    EventWriter w(shared_);
    EXPECT_EQ(w.write(event), event.size());
    EXPECT_TRUE(w.truncated());
    // Later writes are dropped while still reported as written.
    EXPECT_EQ(w.write("more"), 4u);
    EXPECT_EQ(w.buffer().size(), kMaxEventBytes);
  }
  const std::string stored = contents();
  ASSERT_EQ(stored.size(), kMaxEventBytes);
  EXPECT_EQ(stored, std::string(65517, 'b') + " [event truncated]\n");
}

TEST_F(LogEventWriter, BytesBufferedBeyondTheKeptPartAreDroppedOnOverflow) {
  EventWriter w(shared_);
  w.write(std::string(65530, 'c'));
  w.write(std::string(10, 'd'));  // 65540 > cap; the buffer held more than 65517
  EXPECT_EQ(w.buffer(), std::string(65517, 'c') + " [event truncated]\n");
  EventWriter v(shared_);
  v.write(std::string(65000, 'e'));
  v.write(std::string(1000, 'f'));
  EXPECT_EQ(v.buffer(), std::string(65000, 'e') + std::string(517, 'f') + " [event truncated]\n");
}

TEST_F(LogEventWriter, RotatesBeforeAnEventThatWouldPassTheLimit) {
  shared_.log.max_file_bytes = 20;
  auto emit = [&](const std::string& text) {
    EventWriter w(shared_);
    w.write(text);
    return w.flush_event();
  };
  ASSERT_TRUE(emit("0123456789\n").has_value());  // 11
  ASSERT_TRUE(emit("abcdefghi\n").has_value());   // 21 > 20 -> rotate first
  EXPECT_EQ(read_file(rotated_log_name(dir_ / "pelm-service.log", 1)), "0123456789\n");
  EXPECT_EQ(contents(), "abcdefghi\n");
  // An event larger than the limit rotates the non-empty file away and is
  // then written whole into the empty one; the next event rotates again.
  ASSERT_TRUE(emit(std::string(25, 'x')).has_value());
  ASSERT_TRUE(emit(std::string(30, 'y')).has_value());
  EXPECT_EQ(read_file(rotated_log_name(dir_ / "pelm-service.log", 2)), "abcdefghi\n");
  EXPECT_EQ(read_file(rotated_log_name(dir_ / "pelm-service.log", 1)), std::string(25, 'x'));
  EXPECT_EQ(contents(), std::string(30, 'y'));
  EXPECT_EQ(shared_.log.size, 30u);
}

TEST_F(LogEventWriter, MeasuresTheFileBeforeEachWrite) {
  auto emit = [&](const std::string& text) {
    EventWriter w(shared_);
    w.write(text);
    return w.flush_event();
  };
  shared_.log.max_file_bytes = 20;
  ASSERT_TRUE(emit("12345\n").has_value());
  // Someone else appended to the file: the real size counts.
  {
    std::FILE* f = std::fopen((dir_ / "pelm-service.log").c_str(), "a");
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  ASSERT_TRUE(emit("abcde\n").has_value());  // 16 + 6 > 20
  EXPECT_EQ(contents(), "abcde\n");
}

TEST_F(LogEventWriter, ADeletedActiveFileIsCreatedAgain) {
  auto emit = [&](const std::string& text) {
    EventWriter w(shared_);
    w.write(text);
    return w.flush_event();
  };
  ASSERT_TRUE(emit("first\n").has_value());
  fs::remove(dir_ / "pelm-service.log");
  auto r = emit("second\n");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(contents(), "second\n");
  EXPECT_EQ(mode_of(dir_ / "pelm-service.log"), 0600u);
}

TEST(LogEventWriterSafety, AVanishedFileIsNotCreatedThroughAnExchangedDirectory) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  ASSERT_TRUE(prepare_log_directory(logs).has_value());
  SharedLog shared(RotatingLog(logs / "pelm-service.log"));
  ASSERT_TRUE(shared.log.open().has_value());
  // The directory is moved away and a link to another directory put in its
  // place: the path of the active file now resolves elsewhere.
  fs::rename(logs, dir / "moved");
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir / "elsewhere", logs);
  EventWriter w(shared);
  w.write("event\n");
  auto r = w.flush_event();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unsafe managed log entry " +
                                       (logs / "pelm-service.log").string() +
                                       ": active file disappeared");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "pelm-service.log"));
  EXPECT_EQ(read_file(dir / "moved" / "pelm-service.log"), "");
}

TEST_F(LogEventWriter, AReplacedActiveFileLosesEventsAndIsLeftAlone) {
  auto emit = [&](const std::string& text) {
    EventWriter w(shared_);
    w.write(text);
    return w.flush_event();
  };
  ASSERT_TRUE(emit("first\n").has_value());
  // The file is moved aside (it keeps its one link) and another put in its
  // place.
  fs::rename(dir_ / "pelm-service.log", dir_ / "moved-aside");
  write_file(dir_ / "pelm-service.log", "theirs\n");
  for (int i = 0; i < 2; ++i) {
    auto r = emit("lost\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason(), kChangedWhileOpening);
  }
  EXPECT_EQ(contents(), "theirs\n");
  EXPECT_EQ(read_file(dir_ / "moved-aside"), "first\n");
  EXPECT_TRUE(shared_.log.file);  // the open file is kept

  // Removed outright, the open file has no link left at all.
  fs::remove(dir_ / "moved-aside");
  fs::remove(dir_ / "pelm-service.log");
  write_file(dir_ / "pelm-service.log", "again theirs\n");
  auto r = emit("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason(), kFileHardLinked);
  EXPECT_EQ(contents(), "again theirs\n");
}

TEST_F(LogEventWriter, AnEmptyFileTakesAnOversizedEventWithoutRotating) {
  shared_.log.max_file_bytes = 20;
  {
    EventWriter w(shared_);
    w.write(std::string(25, 'x'));
  }
  EXPECT_EQ(contents(), std::string(25, 'x'));
  EXPECT_FALSE(fs::exists(rotated_log_name(dir_ / "pelm-service.log", 1)));
}
