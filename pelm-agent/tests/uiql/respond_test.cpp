// The channel forms of results, errors and images, and the image transfer.
#include <gtest/gtest.h>

#include <cmath>

#include "pelm-agent/src/uiql/outcome.hpp"
#include "pelm-agent/src/uiql/respond.hpp"
#include "pelm-agent/tests/uiql/harness.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_agent::uiql_test {
namespace {

using namespace uiql;

constexpr std::array<std::uint8_t, 16> kId = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

ImageResult sample_image(std::size_t bytes) {
  ImageResult r;
  r.kind = "image";
  r.epoch = "e";
  r.observation = "o";
  r.ref = "r1";
  r.source = Source::Window;
  r.started_at_ms = 1;
  r.finished_at_ms = 2;
  r.window_bounds = {-1280, 0, 800, 600};
  r.capture_bounds = {0, std::nan(""), 800, 600.5};
  r.coordinate_space = "logical_desktop";
  r.mapping = pelm_base::json::Object{{"scale", 2}};
  r.content_freshness = "fresh";
  r.redaction = "none";
  r.image = {kId, "image/png", 800, 600, bytes, std::nullopt};
  r.bytes.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) r.bytes[i] = static_cast<std::uint8_t>(i % 251);
  return r;
}

constexpr std::string_view kImageJson =
    R"({"capture_bounds":{"height":600.5,"width":800.0,"x":0.0,"y":null},)"
    R"("content_freshness":"fresh","coordinate_space":"logical_desktop","epoch":"e",)"
    R"("finished_at_ms":2,"image":{"byte_length":BYTES,"height":600,)"
    R"("id":"00010203-0405-0607-0809-0a0b0c0d0e0f","mime_type":"image/png","quality":null,)"
    R"("width":800},"kind":"image","mapping":{"scale":2},"observation":"o","redaction":"none",)"
    R"("ref":"r1","source":"window","started_at_ms":1,)"
    R"("window_bounds":{"height":600,"width":800,"x":-1280,"y":0}})";

std::string image_json(std::size_t bytes) {
  std::string s(kImageJson);
  s.replace(s.find("BYTES"), 5, std::to_string(bytes));
  return s;
}

TEST(UiqlResult, WritesEveryRecordSortedWithNullForAbsentValues) {
  QueryResult q;
  q.epoch = "e";
  q.observation = "o";
  q.started_at_ms = 5;
  q.finished_at_ms = 6;
  q.coordinate_space = "logical_desktop";
  q.items = pelm_base::json::Array{pelm_base::json::Object{{"z", 1}, {"a", 2}}};
  q.complete = true;
  q.visited = 3;
  ActionResult a{"action", "e", "o", "r9", Op::SetValue, false, 1, 2};
  struct Case {
    Outcome outcome;
    std::string payload;
  } cases[] = {
      {q, R"({"result":{"complete":true,"coordinate_space":"logical_desktop","epoch":"e",)"
          R"("finished_at_ms":6,"items":[{"a":2,"z":1}],"limit_reason":null,"observation":"o",)"
          R"("scope":null,"started_at_ms":5,"visited":3}})"},
      {a, R"({"result":{"completed":false,"epoch":"e","finished_at_ms":2,"kind":"action",)"
          R"("observation":"o","op":"set_value","ref":"r9","started_at_ms":1}})"},
      {QueryError::create("timeout", "took too long"),
       R"({"error":{"code":"timeout","message":"took too long"}})"},
      {sample_image(3), R"({"result":)" + image_json(3) + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text("att-1", "q1", c.outcome),
              R"({"communication_attempt_id":"att-1","payload":)" + c.payload +
                  R"(,"protocol_version":1,"request_id":"q1","type":"uiql_result"})");
  }
}

TEST(UiqlResult, RespondFailsOnceTheQueueIsClosed) {
  auto pair = FakeChannel::create();
  const Outcome err = QueryError::create("busy", "A UIQL query is already in progress");
  EXPECT_TRUE(respond(pair.second, "a", "q", err));
  EXPECT_NE(pair.first.next_text()->find("busy"), std::string::npos);
  { FakeChannel gone = std::move(pair.first); }
  EXPECT_EQ(respond(pair.second, "a", "q", err),
            std::unexpected(std::string("websocket is closed")));
}

TEST(ImageDescriptor, ValidOnlyWithinItsBounds) {
  struct Case {
    const char* mime;
    std::uint32_t w, h;
    std::uint64_t bytes;
    std::optional<std::uint8_t> quality;
    bool valid;
  } cases[] = {
      {"image/png", 1, 1, 1, std::nullopt, true},
      {"image/png", 4096, 1953, 8388608, std::nullopt, true},
      {"image/png", 4096, 1954, 100, std::nullopt, false},  // above 8,000,000 pixels
      {"image/png", 4097, 1, 100, std::nullopt, false},
      {"image/png", 0, 1, 100, std::nullopt, false},
      {"image/png", 10, 10, 0, std::nullopt, false},
      {"image/png", 10, 10, 8388609, std::nullopt, false},
      {"image/png", 10, 10, 100, 85, false},
      {"image/jpeg", 10, 10, 100, 85, true},
      {"image/jpeg", 10, 10, 100, 100, true},
      {"image/jpeg", 10, 10, 100, 0, false},
      {"image/jpeg", 10, 10, 100, 101, false},
      {"image/jpeg", 10, 10, 100, std::nullopt, false},
      {"image/gif", 10, 10, 100, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ImageDescriptor d{kId, c.mime, c.w, c.h, c.bytes, c.quality};
    EXPECT_EQ(d.valid(), c.valid) << c.mime << " " << c.w << "x" << c.h << " " << c.bytes;
  }
}

TEST(ImageChunk, HeaderCarriesTheIdIndexAndLengthLittleEndian) {
  // The channel's chunks are the worker's records: the second chunk of a
  // 61442-byte image holds its last two bytes.
  std::vector<std::uint8_t> bytes(61442, 0);
  bytes[61440] = 0xAA;
  bytes[61441] = 0xBB;
  const auto record = pelm_accessibility::uiql_image::chunk_record(kId, bytes, 1);
  const std::string c(record.begin(), record.end());
  ASSERT_EQ(c.size(), 34u);
  EXPECT_EQ(c.substr(0, 8), std::string("PIMG\x01\x20\x00\x00", 8));
  EXPECT_EQ(c.substr(8, 16), std::string(reinterpret_cast<const char*>(kId.data()), 16));
  EXPECT_EQ(c.substr(24, 8), std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
  EXPECT_EQ(c.substr(32), "\xAA\xBB");
  EXPECT_EQ(image_id_text(kId), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(OutcomeDecoding, TriesTheVariantsInOrderAndIgnoresUnknownKeys) {
  struct Case {
    const char* text;
    int index;  // -1: undecodable
  } cases[] = {
      {R"({"result":{"epoch":"e","observation":"o","started_at_ms":1,"finished_at_ms":2,)"
       R"("coordinate_space":"c","items":[],"complete":true,"visited":0,"extra":1,)"
       R"("kind":"image"},"other":2})",
       0},
      {R"({"result":{"epoch":"e","observation":"o","started_at_ms":1,"finished_at_ms":2,)"
       R"("coordinate_space":"c","scope":null,"items":[],"complete":true,"visited":0,)"
       R"("limit_reason":null}})",
       0},
      {R"({"result":{"kind":"action","epoch":"e","observation":"o","ref":"r","op":"click",)"
       R"("completed":true,"started_at_ms":1,"finished_at_ms":2}})",
       2},
      {R"({"result":{"kind":"action","epoch":"e","observation":"o","ref":"r","op":"poke",)"
       R"("completed":true,"started_at_ms":1,"finished_at_ms":2}})",
       -1},
      {R"({"error":{"code":"c","message":"m"}})", 3},
      {R"({"error":{"code":"c"}})", -1},
      {R"({"result":{"epoch":"e"}})", -1},
      {R"({"result":{"epoch":"e","observation":"o","started_at_ms":-1,"finished_at_ms":2,)"
       R"("coordinate_space":"c","items":[],"complete":true,"visited":0}})",
       -1},
      {R"([])", -1},
      {R"({"error":{"code":"c","message":"m"}} x)", -1},
  };
  for (const auto& c : cases) {
    auto o = decode_outcome(c.text);
    EXPECT_EQ(o ? static_cast<int>(o->index()) : -1, c.index) << c.text;
  }
  std::string image = R"({"result":)" + image_json(9) + "}";
  // The writer's null for a NaN does not read back as a number.
  image.replace(image.find("null"), 4, "7");
  auto o = decode_outcome(image);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->index(), 1u);
  const auto& r = std::get<ImageResult>(*o);
  EXPECT_EQ(r.image.id, kId);
  EXPECT_EQ(r.window_bounds.x, -1280);
  EXPECT_EQ(r.capture_bounds.y, 7.0);
}

TEST(OutcomeDecoding, TheWorkersRecordsReachTheChannelByteForByte) {
  // Each record as the worker fills it (its defaults left alone), written by
  // the worker, read by the agent and written again in the channel's form.
  namespace engine = pelm_accessibility::uiql;
  engine::QueryResult query;
  query.epoch = "e";
  query.observation = "o";
  query.started_at_ms = 5;
  query.finished_at_ms = 6;
  query.scope = "pid:100";
  query.items = pelm_base::json::Array{pelm_base::json::Object{{"z", 1}, {"a", 2}}};
  query.visited = 3;
  engine::ActionResult action;
  action.epoch = "e";
  action.observation = "o";
  action.ref = "r9";
  action.op = Op::SetValue;
  action.started_at_ms = 1;
  action.finished_at_ms = 2;
  engine::ImageResult image;
  image.epoch = "e";
  image.observation = "o";
  image.ref = "r1";
  image.started_at_ms = 1;
  image.finished_at_ms = 2;
  image.window_bounds = {-1280, 0, 800, 600};
  image.capture_bounds = {0, 1.5, 800, 600.5};
  image.mapping = pelm_base::json::Object{{"scale", 2}};
  image.image = {kId, "image/jpeg", 800, 600, 3, 85};
  image.bytes = {1, 2, 3};
  const struct Case {
    engine::Outcome outcome;
    std::string payload;
  } cases[] = {
      {query, R"({"result":{"complete":true,"coordinate_space":"logical_desktop","epoch":"e",)"
              R"("finished_at_ms":6,"items":[{"a":2,"z":1}],"limit_reason":null,)"
              R"("observation":"o","scope":"pid:100","started_at_ms":5,"visited":3}})"},
      {action, R"({"result":{"completed":true,"epoch":"e","finished_at_ms":2,"kind":"action",)"
               R"("observation":"o","op":"set_value","ref":"r9","started_at_ms":1}})"},
      {image,
       R"({"result":{"capture_bounds":{"height":600.5,"width":800.0,"x":0.0,"y":1.5},)"
       R"("content_freshness":"unverified","coordinate_space":"logical_desktop","epoch":"e",)"
       R"("finished_at_ms":2,"image":{"byte_length":3,"height":600,)"
       R"("id":"00010203-0405-0607-0809-0a0b0c0d0e0f","mime_type":"image/jpeg","quality":85,)"
       R"("width":800},"kind":"screenshot","mapping":{"scale":2},"observation":"o",)"
       R"("redaction":"none","ref":"r1","source":"window","started_at_ms":1,)"
       R"("window_bounds":{"height":600,"width":800,"x":-1280,"y":0}}})"},
      {QueryError::create("stale_ref", "gone"),
       R"({"error":{"code":"stale_ref","message":"gone"}})"},
  };
  for (const auto& c : cases) {
    const auto written = pelm_base::json::write(engine::outcome_to_value(c.outcome));
    ASSERT_TRUE(written);
    const auto read = decode_outcome(*written);
    ASSERT_TRUE(read) << *written;
    EXPECT_EQ(read->index(), c.outcome.index());
    EXPECT_EQ(result_text("att-1", "q1", *read),
              R"({"communication_attempt_id":"att-1","payload":)" + c.payload +
                  R"(,"protocol_version":1,"request_id":"q1","type":"uiql_result"})");
  }
}

class ImageTransfer : public ::testing::Test {
 protected:
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "image-test")};
};

TEST_F(ImageTransfer, StreamsBeginChunksAndResultEachFlushed) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {1, {1}},
      {61440, {61440}},
      {61441, {61440, 1}},
      {8388608, std::vector<std::size_t>(136, 61440)},
  };
  cases[3].chunks.push_back(32768);
  for (const auto& c : cases) {
    auto pair = FakeChannel::create();
    ImageResult image = sample_image(c.bytes);
    const std::vector<std::uint8_t> expected = image.bytes;
    auto h = rt.spawn(send_image(pair.second.command_sender(), "att-1", "q7", std::move(image)));
    auto begin = pair.first.next();
    ASSERT_TRUE(begin);
    EXPECT_TRUE(begin->flushed && !begin->binary);
    EXPECT_EQ(begin->data,
              R"({"communication_attempt_id":"att-1","image":{"byte_length":)" +
                  std::to_string(c.bytes) +
                  R"(,"height":600,"id":"00010203-0405-0607-0809-0a0b0c0d0e0f",)"
                  R"("mime_type":"image/png","quality":null,"width":800},)"
                  R"("protocol_version":1,"request_id":"q7","type":"uiql_image_begin"})");
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto chunk = pair.first.next();
      ASSERT_TRUE(chunk);
      ASSERT_TRUE(chunk->flushed && chunk->binary);
      ASSERT_EQ(chunk->data.size(), 32 + c.chunks[i]);
      const std::uint32_t index = static_cast<std::uint8_t>(chunk->data[24]) |
                                  (static_cast<std::uint8_t>(chunk->data[25]) << 8);
      EXPECT_EQ(index, i);
      EXPECT_EQ(chunk->data.substr(8, 16),
                std::string(reinterpret_cast<const char*>(kId.data()), 16));
      got.insert(got.end(), chunk->data.begin() + 32, chunk->data.end());
    }
    EXPECT_EQ(got, expected);
    auto final_result = pair.first.next();
    ASSERT_TRUE(final_result);
    EXPECT_EQ(final_result->data,
              R"({"communication_attempt_id":"att-1","payload":{"result":)" + image_json(c.bytes) +
                  R"(},"protocol_version":1,"request_id":"q7","type":"uiql_result"})");
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

TEST_F(ImageTransfer, OneDeadlineCoversTheWholeTransfer) {
  auto pair = FakeChannel::create();
  auto h = rt.spawn(send_image(pair.second.command_sender(), "att-1", "q", sample_image(200000),
                               {.deadline = 400ms}));
  // Every message is confirmed promptly on its own, but slowly in sum.
  std::size_t seen = 0;
  while (auto s = pair.first.next(2s, false)) {
    ++seen;
    std::this_thread::sleep_for(150ms);
    pair.first.ack_last();
  }
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(std::string("uiql_image_timeout")));
  EXPECT_LT(seen, 6u);  // begin, four chunks, result: the result never came
}

TEST_F(ImageTransfer, AFailedWriteEndsTheTransfer) {
  auto pair = FakeChannel::create();
  auto h = rt.spawn(send_image(pair.second.command_sender(), "att-1", "q", sample_image(10)));
  ASSERT_TRUE(pair.first.next(10s, false));
  pair.first.ack_last(false);
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(std::string("websocket is closed")));
  EXPECT_TRUE(pair.first.quiet());
}

}  // namespace
}  // namespace pelm_agent::uiql_test
