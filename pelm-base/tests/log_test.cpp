#include "pelm-base/src/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace log = pelm_base::log;

namespace {

class Recorder : public log::Subscriber {
 public:
  explicit Recorder(log::Filter f) : filter_(std::move(f)) {}
  bool enabled(std::string_view target, log::Level level) const noexcept override {
    ++const_cast<Recorder*>(this)->enabled_calls;
    return filter_.enabled(target, level);
  }
  void record(const log::Event& ev) noexcept override {
    std::string line;
    for (const auto& s : ev.spans) {
      line += s.name;
      if (!s.fields.empty()) line += "{" + s.fields + "}";
      line += ":";
    }
    if (!ev.spans.empty()) line += " ";
    log::append_fields(line, ev.message, ev.fields);
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  int enabled_calls = 0;

 private:
  log::Filter filter_;
};

void log_twice(int n) {
  for (int i = 0; i < 2; ++i) PELM_INFO("pelm_service::cli", "tick", {"n", n});
}

}  // namespace

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    const char* target;
    log::Level level;
    bool on;
  };
  const Case cases[] = {
      {"pelm_service=info,pelm_agent=info", "pelm_service", log::Level::Info, true},
      {"pelm_service=info,pelm_agent=info", "pelm_service::backend", log::Level::Warn, true},
      {"pelm_service=info,pelm_agent=info", "pelm_service::backend", log::Level::Debug, false},
      {"pelm_service=info,pelm_agent=info", "pelm_servicex", log::Level::Error, false},
      {"pelm_service=info,pelm_agent=info", "tokio", log::Level::Error, false},
      {"warn,pelm_service::rest=trace", "pelm_service::rest::x", log::Level::Trace, true},
      {"warn,pelm_service::rest=trace", "other", log::Level::Warn, true},
      {"warn,pelm_service::rest=trace", "other", log::Level::Info, false},
      {"pelm_service=info,pelm_service=off", "pelm_service", log::Level::Error, false},
      {"pelm_agent", "pelm_agent::x", log::Level::Trace, true},
  };
  for (const Case& c : cases) {
    auto f = log::Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.on) << c.filter << " " << c.target;
  }
  EXPECT_FALSE(log::Filter::parse("pelm_service=loud").has_value());
  EXPECT_FALSE(log::Filter::parse("bad target!=info").has_value());
}

TEST(LogFields, QuotingAndNames) {
  std::string out;
  const log::Field fields[] = {{"path", log::display("/tmp/a b")},
                               {"text", "say \"hi\"\n\\\x01"},
                               {"r#type", 7},
                               {"log.target", "hidden"},
                               {"neg", -3},
                               {"ratio", 2.0},
                               {"ok", true}};
  log::append_fields(out, "hello", fields);
  EXPECT_EQ(
      out,
      "hello path=/tmp/a b text=\"say \\\"hi\\\"\\n\\\\\\u{1}\" type=7 neg=-3 ratio=2.0 ok=true");
}

TEST(LogCallsite, InstallOnceCachesInterestAndRecordsSpans) {
  log::reset_for_tests();
  auto rec = std::make_shared<Recorder>(*log::Filter::parse("pelm_service=info"));
  ASSERT_TRUE(log::install(rec).has_value());
  auto second = log::install(std::make_shared<Recorder>(*log::Filter::parse("info")));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), log::kAlreadyInstalled);

  log_twice(1);
  EXPECT_EQ(rec->enabled_calls, 1);  // asked once per call site
  PELM_DEBUG("pelm_service::cli", "hidden");
  {
    log::SpanGuard outer("attempt", {{"id", "a1"}});
    log::SpanGuard inner("gate");
    PELM_WARN("pelm_service::gate", "denied", {"count", 2u});
  }
  PELM_ERROR("pelm_other", "not mine");
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->lines.size(), 3u);
  EXPECT_EQ(rec->lines[0], "tick n=1");
  EXPECT_EQ(rec->lines[2], "attempt{id=\"a1\"}:gate: denied count=2");
  log::reset_for_tests();
}

TEST(LogFields, EscapesC1ControlsAndKeepsOtherText) {
  std::string out;
  // U+0085 (next line) and U+009F are controls; U+00A0 and "é" are not.
  log::append_quoted(out,
                     "a\xc2\x85"
                     "b\xc2\x9f\xc2\xa0\xc3\xa9\x7f");
  EXPECT_EQ(out, "\"a\\u{85}b\\u{9f}\xc2\xa0\xc3\xa9\\u{7f}\"");
}

TEST(LogFields, StyleDecoratesNamesAndEqualsOnly) {
  std::string out;
  const log::Field fields[] = {{"r#a", 1}, {"log.file", "x.cpp"}, {"b", "t"}};
  log::append_fields(out, "msg", fields, log::FieldStyle{"<", ">", "[", "]"});
  EXPECT_EQ(out, "msg <a>[=]1 <b>[=]\"t\"");
}

TEST(LogBridge, PlainRecordsPassTheFilterOnceInstalled) {
  log::reset_for_tests();
  auto rec = std::make_shared<Recorder>(*log::Filter::parse("pelm_service=info"));
  ASSERT_TRUE(log::install(rec).has_value());
  log::bridge_record(log::Level::Info, "pelm_service::native", "before the bridge");
  ASSERT_TRUE(log::install_bridge().has_value());
  auto again = log::install_bridge();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), log::kBridgeAlreadyInstalled);
  {
    log::SpanGuard span("call", {{"n", 1}});
    log::bridge_record(log::Level::Warn, "pelm_service::native", "plain text", "sink.cc", 42);
  }
  log::bridge_record(log::Level::Debug, "pelm_service::native", "too verbose");
  log::bridge_record(log::Level::Error, "webrtc", "foreign");
  {
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->lines.size(), 1u);
    EXPECT_EQ(rec->lines[0], "call{n=1}: plain text");
  }
  log::reset_for_tests();
  EXPECT_TRUE(log::install_bridge().has_value());  // the reset disabled it again
  log::reset_for_tests();
}
