#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/redact.hpp"

namespace json = pelm_base::json;

namespace sample {

struct Context {
  std::string kind;
  std::optional<std::string> session_id;
};

json::ReadResult read_value(const json::Value& v, Context& out) {
  return json::read_record(v, {.expecting = "struct Context"}, [&](json::RecordReader& r) {
    r.required("kind", out.kind);
    r.optional("session_id", out.session_id);
  });
}

struct Record {
  std::string name;
  std::uint32_t version = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> tags;
  std::uint64_t count = 7;
  std::optional<Context> context;
};

json::ReadResult read(const json::Value& v, Record& out, json::RecordShape shape = {}) {
  if (shape.expecting.empty()) shape.expecting = "struct Record";
  return json::read_record(v, shape, [&](json::RecordReader& r) {
    r.required("name", out.name);
    r.required("version", out.version);
    r.optional("note", out.note);
    r.optional("flag", out.flag);
    r.optional("tags", out.tags);
    r.optional("count", out.count);
    r.optional("context", out.context);
  });
}

}  // namespace sample

namespace {

std::string read_error(std::string_view text, json::RecordShape shape = {}) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  sample::Record r;
  auto res = sample::read(*v, r, shape);
  return res ? "ok" : res.error().to_string();
}

TEST(JsonRecord, ObjectFormInAnyOrderWithDefaultsAndUnknownKeysSkipped) {
  auto v = json::parse(R"({"extra":{"deep":[1,{"x":null}]},"version":3,"name":"n",
                           "tags":["a","b"],"note":null,"context":{"kind":"root","more":1}})");
  ASSERT_TRUE(v);
  sample::Record r;
  r.note = "preset";
  ASSERT_TRUE(sample::read(*v, r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.version, 3u);
  EXPECT_FALSE(r.note);  // null is none
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.count, 7u);
  ASSERT_TRUE(r.context);
  EXPECT_EQ(r.context->kind, "root");
}

TEST(JsonRecord, ArrayFormByPosition) {
  auto v = json::parse(R"(["n", 4, "note", true])");
  ASSERT_TRUE(v);
  sample::Record r;
  ASSERT_TRUE(sample::read(*v, r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.version, 4u);
  EXPECT_EQ(r.note, "note");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, 7u);

  EXPECT_EQ(read_error(R"(["n"])"), "invalid length 1, expected struct Record with 7 elements");
  EXPECT_EQ(read_error(R"(["n",1,null,false,[],1,null,"x"])"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read_error(R"(["n","1"])"), "invalid type: string \"1\", expected u32 in `version`");
  EXPECT_EQ(read_error(R"(["n"])", {.array_expecting = "a short record"}),
            "invalid length 1, expected a short record");
  EXPECT_EQ(read_error(R"(["n",1])", {.array_form = false}),
            "invalid type: sequence, expected struct Record");
}

TEST(JsonRecord, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"a","version":1,"name":"b"})", "duplicate field `name`"},
      {R"({"version":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":null,"version":1})", "invalid type: null, expected a string in `name`"},
      {R"({"name":"a","version":1,"flag":1})",
       "invalid type: integer `1`, expected a boolean in `flag`"},
      {R"({"name":"a","version":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence in `tags`"},
      {R"({"name":"a","version":1,"tags":["x",2]})",
       "invalid type: integer `2`, expected a string in `tags[1]`"},
      {R"({"name":"a","version":1,"context":{}})", "missing field `kind` in `context`"},
      {R"({"name":"a","version":1,"context":{"kind":"k","session_id":5}})",
       "invalid type: integer `5`, expected a string in `context.session_id`"},
      {R"({"name":"a","version":1,"context":"root"})",
       "invalid type: string \"root\", expected struct Context in `context`"},
      {R"("text")", "invalid type: string \"text\", expected struct Record"},
      {R"(null)", "invalid type: null, expected struct Record"},
      {R"(12)", "invalid type: integer `12`, expected struct Record"},
      // The first problem in member order wins; missing fields come last.
      {R"({"version":"x","name":"a","name":"b"})",
       "invalid type: string \"x\", expected u32 in `version`"},
      {R"({"name":"a","name":"b","version":"x"})", "duplicate field `name`"},
      {R"({"flag":"x"})", "invalid type: string \"x\", expected a boolean in `flag`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, IntegersAreRangeChecked) {
  struct Ints {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double f = 0;
  };
  auto one = [](const char* key, const char* number) {
    const std::string text = std::string("{\"") + key + "\":" + number + "}";
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().to_string();
    Ints x;
    auto r = json::read_record(*v, {.expecting = "struct Ints"}, [&](json::RecordReader& rr) {
      rr.optional("u8", x.u8);
      rr.optional("u32", x.u32);
      rr.optional("u64", x.u64);
      rr.optional("i32", x.i32);
      rr.optional("i64", x.i64);
      rr.optional("f", x.f);
    });
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(one("u8", "255"), "ok");
  EXPECT_EQ(one("u8", "256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(one("u32", "4294967295"), "ok");
  EXPECT_EQ(one("u32", "4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(one("u32", "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(one("u32", "3.0"), "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(one("u32", "1e2"), "invalid type: floating point `100.0`, expected u32");
  EXPECT_EQ(one("u32", "-0"), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(one("u64", "18446744073709551615"), "ok");
  EXPECT_EQ(one("u64", "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(one("u64", "30000.5"), "invalid type: floating point `30000.5`, expected u64");
  EXPECT_EQ(one("u64", "\"5\""), "invalid type: string \"5\", expected u64");
  EXPECT_EQ(one("i32", "-2147483648"), "ok");
  EXPECT_EQ(one("i32", "-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(one("i32", "2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(one("i64", "-9223372036854775808"), "ok");
  EXPECT_EQ(one("i64", "9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(one("f", "1"), "ok");
  EXPECT_EQ(one("f", "true"), "invalid type: boolean `true`, expected f64");
}

TEST(JsonRecord, UnknownKeysRefusedWhereTheRecordSaysSo) {
  const json::RecordShape strict{.unknown = json::UnknownKeys::refuse};
  EXPECT_EQ(read_error(R"({"name":"a","version":1,"count":2})", strict), "ok");
  EXPECT_EQ(read_error(R"({"name":"a","zzz":1,"version":"x"})", strict),
            "unknown field `zzz`, expected one of `name`, `version`, `note`, `flag`, `tags`, "
            "`count`, `context`");

  auto v = json::parse(R"({"a":1,"b":2})");
  int a = 0;
  auto one = json::read_record(*v, {.expecting = "struct A", .unknown = json::UnknownKeys::refuse},
                               [&](json::RecordReader& r) { r.optional("a", a); });
  EXPECT_EQ(one.error().message, "unknown field `b`, expected `a`");
  auto none = json::read_record(*v, {.expecting = "struct N", .unknown = json::UnknownKeys::refuse},
                                [&](json::RecordReader&) {});
  EXPECT_EQ(none.error().message, "unknown field `a`, there are no fields");
}

TEST(JsonRecord, AliasesAndLastWins) {
  struct Target {
    std::string session;
    std::string tenant;
  };
  auto read = [](std::string_view text, json::DuplicateKeys dup) {
    Target t;
    auto v = json::parse(text);
    auto r = json::read_record(*v, {.expecting = "struct Target", .duplicates = dup},
                               [&](json::RecordReader& rr) {
                                 rr.optional({"os_session_id", "target_session_id"}, t.session);
                                 rr.optional("tenant_name", t.tenant);
                               });
    return r ? t.session + "|" + t.tenant : r.error().message;
  };
  using D = json::DuplicateKeys;
  EXPECT_EQ(read(R"({"target_session_id":"s"})", D::refuse), "s|");
  EXPECT_EQ(read(R"({"os_session_id":"a","target_session_id":"b"})", D::refuse),
            "duplicate field `os_session_id`");
  EXPECT_EQ(read(R"({"os_session_id":"a","target_session_id":"b"})", D::last_wins),
            "duplicate field `os_session_id`");
  EXPECT_EQ(read(R"({"tenant_name":"x","tenant_name":"y"})", D::last_wins), "|y");
  EXPECT_EQ(read(R"({"tenant_name":"x","tenant_name":"y"})", D::refuse),
            "duplicate field `tenant_name`");
}

TEST(JsonRecord, CustomReadersAndSecrets) {
  auto v = json::parse(R"({"role":"Rc","token":"s3cret"})");
  std::string role;
  pelm_base::secret::SecretString token;
  auto r = json::read_record(*v, {.expecting = "struct X"}, [&](json::RecordReader& rr) {
    rr.required_with("role", [&](const json::Value& x) -> json::ReadResult {
      if (auto ok = json::read_value(x, role); !ok) return ok;
      for (char c : role) {
        if (c < 'a' || c > 'z') return std::unexpected(json::custom_error("role is malformed"));
      }
      return {};
    });
    rr.required("token", token);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "role is malformed in `role`");
  EXPECT_EQ(token.expose(), "s3cret");
}

TEST(JsonRecord, DescribeCutsLongStrings) {
  const std::string long_text(200, 'x');
  const std::string d = json::describe(json::Value(long_text));
  EXPECT_EQ(d, "string \"" + std::string(64, 'x') + "...\"");
}

TEST(Redact, ValuesLeaveDecoderMessages) {
  EXPECT_EQ(json::redact_values("invalid type: string \"hunter2, expected x\", expected u32"),
            "invalid type: string, expected u32");
  EXPECT_EQ(json::redact_values("invalid value: integer `-1`, expected u32 in `a`"),
            "invalid value: integer, expected u32 in `a`");
  EXPECT_EQ(json::redact_values("invalid type: string \"a\\\"b\", expected a boolean"),
            "invalid type: string, expected a boolean");
  EXPECT_EQ(json::redact_values("invalid type: map, expected a string"),
            "invalid type: map, expected a string");
  EXPECT_EQ(json::redact_values("missing field `type`"), "missing field `type`");
}

}  // namespace
