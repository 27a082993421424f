// Image chunks: how an image is split, the record layout, and the reader's
// checks on each chunk.
#include <gtest/gtest.h>

#include <numeric>

#include "pelm-accessibility/src/uiql_image/chunk.hpp"

namespace pelm_accessibility::uiql_image {
namespace {

ImageId test_id() {
  ImageId id{};
  std::iota(id.begin(), id.end(), std::uint8_t{0xA0});
  return id;
}

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

ImageDescriptor descriptor_for(std::size_t n) {
  ImageDescriptor d;
  d.mime_type = "image/png";
  d.id = test_id();
  d.byte_length = n;
  d.width = d.height = 1;
  return d;
}

TEST(ImageChunk, SplitsIntoFullChunksAndOneRest) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> payloads;
  };
  const std::vector<Case> cases = {
      {1, {1}},
      {61440, {61440}},
      {61441, {61440, 1}},
      {3 * 61440 + 17, {61440, 61440, 61440, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = bytes_of(c.bytes);
    const auto chunks = split_into_chunks(test_id(), bytes);
    EXPECT_EQ(chunk_count(c.bytes), c.payloads.size());
    ASSERT_EQ(chunks.size(), c.payloads.size());
    ChunkAssembler reader(descriptor_for(c.bytes));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& r = chunks[i];
      ASSERT_EQ(r.size(), 32 + c.payloads[i]);
      const std::vector<std::uint8_t> head(r.begin(), r.begin() + 8);
      EXPECT_EQ(head, (std::vector<std::uint8_t>{'P', 'I', 'M', 'G', 1, 32, 0, 0}));
      EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, test_id().begin()));
      EXPECT_EQ(r[24] | r[25] << 8 | r[26] << 16 | r[27] << 24, static_cast<int>(i));
      EXPECT_EQ(static_cast<std::size_t>(r[28] | r[29] << 8 | r[30] << 16 | r[31] << 24),
                c.payloads[i]);
      EXPECT_FALSE(reader.complete());
      ASSERT_TRUE(reader.accept(r).has_value()) << i;
    }
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.bytes(), bytes);
  }
  EXPECT_EQ(chunk_count(0), 0u);
}

TEST(ImageChunk, ReaderRefusesEveryChunkOutOfPlace) {
  const auto bytes = bytes_of(61440 + 100);
  const auto chunks = split_into_chunks(test_id(), bytes);
  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    const char* label;
    std::size_t which;  // the chunk to offer, after chunk 0 was accepted when 1
    Edit edit;
  };
  const std::vector<Case> cases = {
      {"magic", 0, [](auto& r) { r[0] = 'X'; }},
      {"version", 0, [](auto& r) { r[4] = 2; }},
      {"header length", 0, [](auto& r) { r[5] = 33; }},
      {"reserved bytes", 0, [](auto& r) { r[7] = 1; }},
      {"other image", 0, [](auto& r) { r[8] ^= 1; }},
      {"index ahead", 1, [](auto&) {}},
      {"length field disagrees", 0, [](auto& r) { r[28] ^= 1; }},
      {"record cut short", 0, [](auto& r) { r.pop_back(); }},
      {"header alone", 0, [](auto& r) { r.resize(32); }},
      {"record too long", 0, [](auto& r) { r.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChunkAssembler reader(descriptor_for(bytes.size()));
    auto record = chunks[c.which];
    c.edit(record);
    auto r = reader.accept(record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid image chunk");
    EXPECT_EQ(reader.accepted(), 0u);
  }

  // More bytes than the descriptor announced, and a repeated chunk.
  ChunkAssembler short_reader(descriptor_for(61440 + 50));
  ASSERT_TRUE(short_reader.accept(chunks[0]).has_value());
  EXPECT_FALSE(short_reader.accept(chunks[1]).has_value());
  EXPECT_FALSE(short_reader.accept(chunks[0]).has_value());
  EXPECT_FALSE(short_reader.complete());
}

}  // namespace
}  // namespace pelm_accessibility::uiql_image
