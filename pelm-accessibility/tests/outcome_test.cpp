// Result records, the item projection and the framing of the worker's output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelm-accessibility/src/uiql/outcome.hpp"
#include "pelm-accessibility/src/uiql_worker/write_outcome.hpp"
#include "pelm-accessibility/tests/support/engine.hpp"

namespace pelm_accessibility::uiql {
namespace {

using test_support::Engine;
using test_support::text;
namespace json = pelm_base::json;

std::string keys(const json::Value& v) {
  std::string out;
  for (const auto& m : *v.if_object()) out += std::string(m.key) + ",";
  return out;
}

std::string project(Engine& e, std::uint64_t handle, std::vector<std::string> fields) {
  const std::string ref = e.session.register_(e.provider->node(handle), {}, {});
  json::Array items;
  bool complete = true;
  std::optional<std::string> reason;
  std::uint64_t bytes = kResultBaseBytes;
  EXPECT_TRUE(project_item(e.session, ref, fields, items, complete, reason, bytes));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(bytes, kResultBaseBytes + json::write(items[0])->size() + 1);
  return *json::write(items[0]);
}

TEST(Items, DefaultFieldsInKeyOrderWithStatesAndBounds) {
  Engine e;
  const std::string item =
      project(e, e.desktop.main, {"role", "name", "value", "states", "bounds"});
  EXPECT_EQ(
      item,
      R"({"bounds":{"height":600,"width":800,"x":10,"y":20},"name":"Main","parent_ref":null,)"
      R"("ref":"ep:e1","role":"window","states":{"active":true,"busy":false,"checked":null,)"
      R"("editable":false,"enabled":true,"expanded":null,"focusable":false,"focused":false,)"
      R"("fullscreen":null,"maximized":null,"minimized":false,"modal":false,"required":false,)"
      R"("selected":false,"visible":true},"text_truncated":false,"value":null,)"
      R"("value_redacted":false,"window_ref":"ep:e1"})");
}

TEST(Items, PasswordsMixedChecksCutsAndNumbers) {
  Engine e;
  auto pw = json::parse(project(e, e.desktop.password,
                                {"name", "value", "description", "numeric_value", "min_value"}))
                .value();
  EXPECT_EQ(text(test_support::at(pw, "name")), "Password");
  EXPECT_TRUE(test_support::at(pw, "value").is_null());
  EXPECT_TRUE(test_support::at(pw, "description").is_null());
  EXPECT_TRUE(test_support::at(pw, "numeric_value").is_null());
  EXPECT_EQ(*test_support::at(pw, "value_redacted").if_bool(), true);

  auto check = json::parse(project(e, e.desktop.check, {"states"})).value();
  EXPECT_EQ(text(test_support::at(test_support::at(check, "states"), "checked")), "Mixed");

  auto& n = e.provider->node(e.desktop.save);
  n.name = std::string(510, 'a') + "\xC3\xA9\xC3\xA9";  // 514 bytes, cut inside no character
  n.numeric_value = std::numeric_limits<double>::infinity();
  n.max_value = 5.5;
  n.actions.assign(40, std::string(130, 'x'));
  n.stable_id = "id";
  n.pid = 7;
  auto cut = json::parse(project(e, e.desktop.save,
                                 {"name", "numeric_value", "max_value", "actions", "platform_id",
                                  "pid", "pid", "description"}))
                 .value();
  EXPECT_EQ(test_support::at(cut, "name").as_string().size(), 512u);
  EXPECT_EQ(*test_support::at(cut, "text_truncated").if_bool(), true);
  EXPECT_TRUE(test_support::at(cut, "numeric_value").is_null());
  EXPECT_EQ(test_support::at(cut, "max_value").as_double(), 5.5);
  ASSERT_EQ(test_support::at(cut, "actions").if_array()->size(), 32u);
  EXPECT_EQ((*test_support::at(cut, "actions").if_array())[0].as_string().size(), 128u);
  EXPECT_EQ(text(test_support::at(cut, "platform_id")), "id");
  EXPECT_EQ(keys(cut),
            "actions,description,max_value,name,numeric_value,parent_ref,pid,platform_id,ref,"
            "text_truncated,value_redacted,window_ref,");
}

TEST(Items, ByteBudgetRefusesTheItemThatWouldCrossTheCeiling) {
  Engine e;
  e.provider->node(e.desktop.save).name = std::string(500, 'n');
  const std::string ref = e.session.register_(e.provider->node(e.desktop.save), {}, {});
  const std::vector<std::string> fields{"name"};
  json::Array items;
  bool complete = true;
  std::optional<std::string> reason;
  std::uint64_t bytes = kResultBaseBytes;
  ASSERT_TRUE(project_item(e.session, ref, fields, items, complete, reason, bytes));
  const std::uint64_t one = bytes - kResultBaseBytes;
  // Fill up to exactly the ceiling, then one more item fails.
  bytes = kItemBytesCeiling - one;
  EXPECT_TRUE(project_item(e.session, ref, fields, items, complete, reason, bytes));
  EXPECT_EQ(bytes, kItemBytesCeiling);
  EXPECT_TRUE(complete);
  EXPECT_FALSE(project_item(e.session, ref, fields, items, complete, reason, bytes));
  EXPECT_EQ(bytes, kItemBytesCeiling);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(reason, "byte_limit");
  // A reason already recorded stays.
  reason = "node_limit";
  EXPECT_FALSE(project_item(e.session, ref, fields, items, complete, reason, bytes));
  EXPECT_EQ(reason, "node_limit");
}

std::string outcome_text(const Outcome& o) { return *json::write(outcome_to_value(o)); }

TEST(Outcomes, RecordsInDeclaredOrder) {
  QueryResult q;
  q.epoch = "ep";
  q.observation = "ep:o1";
  q.started_at_ms = 5;
  q.finished_at_ms = 6;
  EXPECT_EQ(outcome_text(q),
            R"({"result":{"epoch":"ep","observation":"ep:o1","started_at_ms":5,"finished_at_ms":6,)"
            R"("coordinate_space":"logical_desktop","scope":null,"items":[],"complete":true,)"
            R"("limit_reason":null,"visited":0}})");

  ActionResult a{"action", "ep", "ep:o2", "ep:e3", Op::SetValue, true, 7, 8};
  EXPECT_EQ(outcome_text(a),
            R"({"result":{"kind":"action","epoch":"ep","observation":"ep:o2","ref":"ep:e3",)"
            R"("op":"set_value","completed":true,"started_at_ms":7,"finished_at_ms":8}})");

  ImageResult img;
  img.epoch = "ep";
  img.observation = "ep:o3";
  img.ref = "ep:e1";
  img.source = Source::DesktopCrop;
  img.window_bounds = {-5, 6, 7, 8};
  img.capture_bounds = {1.5, std::nan(""), std::numeric_limits<double>::infinity(), 2};
  img.mapping = json::Object{{"segments", json::Array{}}, {"status", "unavailable"}};
  img.image.id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  img.image.mime_type = "image/png";
  img.image.width = 2;
  img.image.height = 3;
  img.image.byte_length = 4;
  EXPECT_EQ(
      outcome_text(img),
      R"({"result":{"kind":"screenshot","epoch":"ep","observation":"ep:o3","ref":"ep:e1",)"
      R"("source":"desktop_crop","started_at_ms":0,"finished_at_ms":0,)"
      R"("window_bounds":{"x":-5,"y":6,"width":7,"height":8},)"
      R"("capture_bounds":{"x":1.5,"y":null,"width":null,"height":2.0},)"
      R"("coordinate_space":"logical_desktop","mapping":{"segments":[],"status":"unavailable"},)"
      R"("content_freshness":"unverified","redaction":"none","image":{)"
      R"("id":"00112233-4455-4677-8899-aabbccddeeff","mime_type":"image/png","width":2,)"
      R"("height":3,"byte_length":4,"quality":null}}})");

  EXPECT_EQ(outcome_text(errors::window_changed()),
            R"({"error":{"code":"window_changed","message":"Window changed during capture; )"
            R"(request another screenshot"}})");
}

// The frames of a written outcome: each length prefix, and the bytes behind it.
std::vector<std::vector<std::uint8_t>> frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::size_t n = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                          (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(Framing, ImageChunksFollowTheResult) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {61440, {61440}}, {61441, {61440, 1}}, {3 * 61440, {61440, 61440, 61440}}};
  for (const Case& c : cases) {
    ImageResult img;
    img.image.id.fill(0xAB);
    img.bytes.resize(c.length);
    for (std::size_t i = 0; i < c.length; ++i) img.bytes[i] = static_cast<std::uint8_t>(i * 7);
    uiql_worker::MemoryOutput out;
    ASSERT_TRUE(uiql_worker::write_outcome(out, img).has_value());
    EXPECT_EQ(out.flushes, 1u);
    auto f = frames(out.bytes);
    ASSERT_EQ(f.size(), 1 + c.chunks.size()) << c.length;
    EXPECT_EQ(f[0].front(), '{');
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& chunk = f[1 + i];
      ASSERT_EQ(chunk.size(), 32 + c.chunks[i]);
      EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 4), "PIMG");
      EXPECT_EQ(chunk[4], 1);
      EXPECT_EQ(chunk[5], 32);
      EXPECT_EQ(chunk[6], 0);
      EXPECT_EQ(chunk[7], 0);
      EXPECT_EQ(chunk[8], 0xAB);
      EXPECT_EQ(chunk[23], 0xAB);
      EXPECT_EQ(chunk[24] | (chunk[25] << 8), static_cast<int>(i));
      const std::size_t n = chunk[28] | (chunk[29] << 8) | (chunk[30] << 16);
      EXPECT_EQ(n, c.chunks[i]);
      joined.insert(joined.end(), chunk.begin() + 32, chunk.end());
    }
    EXPECT_EQ(joined, img.bytes);
  }
}

TEST(Framing, OversizedResultAndFailedWritesWriteNothingFurther) {
  QueryResult big;
  big.epoch = "ep";
  big.observation = "o";
  // Exactly at the limit is written; one byte more is refused.
  const std::size_t base = outcome_text(big).size();
  const std::size_t padding = uiql_worker::kMaxResultBytes - base - 2;  // the two quotes
  big.items.emplace_back(std::string(padding, 'x'));
  ASSERT_EQ(outcome_text(big).size(), uiql_worker::kMaxResultBytes);
  uiql_worker::MemoryOutput ok;
  EXPECT_TRUE(uiql_worker::write_outcome(ok, big).has_value());
  EXPECT_EQ(ok.bytes.size(), 4 + uiql_worker::kMaxResultBytes);

  big.items[0] = json::Value(std::string(padding + 1, 'x'));
  uiql_worker::MemoryOutput refused;
  EXPECT_FALSE(uiql_worker::write_outcome(refused, big).has_value());
  EXPECT_TRUE(refused.bytes.empty());

  ImageResult img;
  img.bytes.resize(100'000);
  uiql_worker::MemoryOutput failing;
  failing.fail_after = 200;
  EXPECT_FALSE(uiql_worker::write_outcome(failing, img).has_value());
  EXPECT_EQ(failing.flushes, 0u);
}

}  // namespace
}  // namespace pelm_accessibility::uiql
