// A session over the fixture desktop with a hand-driven monotonic clock, and
// helpers that run JSON queries and read the answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/tests/support/fixture_provider.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::test_support {

namespace json = pelm_base::json;

struct Engine {
  std::shared_ptr<FixtureProvider> provider = std::make_shared<FixtureProvider>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  Desktop desktop = build_desktop(*provider);
  uiql::MonoClock::time_point now{std::chrono::hours(1)};
  std::uint64_t wall = 1'700'000'000'000;
  uiql::Session session;

  explicit Engine(bool grant = false)
      : session("ep", provider, input, grant,
                uiql::Clocks{[this] { return now; }, [this] { return wall; }}) {}

  void advance(std::chrono::milliseconds d) { now += d; }

  uiql::Outcome execute(std::string_view query_text) {
    auto q = uiql::read_query(query_text);
    EXPECT_TRUE(q.has_value()) << query_text;
    if (!q) return uiql::errors::invalid_command();
    return session.execute(std::move(*q));
  }

  // The answer as a parsed JSON value ({"result":..} or {"error":..}).
  json::Value answer(std::string_view query_text) {
    return json::parse(*json::write(uiql::outcome_to_value(execute(query_text)))).value();
  }
};

inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kMissing = json::Value("<missing>");
  const json::Object* o = v.if_object();
  if (o == nullptr) return kMissing;
  const json::Value* m = o->find(key);
  return m == nullptr ? kMissing : *m;
}

inline const json::Value& result(const json::Value& answer) { return at(answer, "result"); }

// The error code of an answer; "" for a result.
inline std::string error_code(const json::Value& answer) {
  if (answer.if_object() == nullptr || answer.if_object()->find("error") == nullptr) return "";
  return std::string(at(at(answer, "error"), "code").as_string());
}

inline const json::Array& items(const json::Value& answer) {
  static const json::Array kNone;
  const json::Array* a = at(result(answer), "items").if_array();
  return a == nullptr ? kNone : *a;
}

inline std::string text(const json::Value& v) {
  return v.is_string() ? std::string(v.as_string()) : *json::write(v);
}

}  // namespace pelm_accessibility::test_support
