#include "pelm-rmm-proto/src/framing/framing.hpp"

#include <array>
#include <limits>

#include "pelm-base/src/invariant/check.hpp"
#include "pelm-base/src/json/parse.hpp"

namespace pelm_rmm_proto::framing {

std::string FrameError::to_string() const {
  switch (kind()) {
    case Kind::io:
      return "IPC I/O failed: " + std::get<IoError>(v_).to_string();
    case Kind::too_long:
      return "IPC frame length " + std::to_string(std::get<std::uint64_t>(v_)) +
             " exceeds its configured limit";
    case Kind::empty:
      return "zero-length IPC frame";
    case Kind::json:
      return "invalid IPC JSON: " + std::get<json::Error>(v_).to_string();
  }
  return "zero-length IPC frame";
}

Task<std::expected<void, IoError>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer,
                                              bool inside_body) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await reader.read_some(buffer.subspan(done));
    if (!n) {
      if (n.error().kind() == IoError::Kind::interrupted) continue;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return std::unexpected(inside_body ? IoError::early_eof() : IoError::eof());
    PELM_CHECK(*n <= buffer.size() - done, "a read gives no more bytes than it was given room for");
    done += *n;
  }
  co_return std::expected<void, IoError>{};
}

Task<std::expected<void, IoError>> write_all(ByteWriter& writer,
                                             std::span<const ConstBytes> buffers) {
  // A small local copy of the views, advanced as bytes are taken.
  std::array<ConstBytes, 4> local{};
  std::vector<ConstBytes> many;
  std::span<ConstBytes> views;
  if (buffers.size() <= local.size()) {
    std::copy(buffers.begin(), buffers.end(), local.begin());
    views = std::span<ConstBytes>(local.data(), buffers.size());
  } else {
    many.assign(buffers.begin(), buffers.end());
    views = many;
  }
  std::size_t first = 0;
  while (first < views.size() && views[first].empty()) ++first;
  while (first < views.size()) {
    auto n = co_await writer.write_some(views.subspan(first));
    if (!n) {
      if (n.error().kind() == IoError::Kind::interrupted) continue;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    std::size_t left = *n;
    while (first < views.size() && left > 0) {
      const std::size_t take = std::min(left, views[first].size());
      views[first] = views[first].subspan(take);
      left -= take;
      if (views[first].empty()) ++first;
    }
    PELM_CHECK(left == 0, "a write takes no more bytes than it was given");
    while (first < views.size() && views[first].empty()) ++first;
  }
  co_return std::expected<void, IoError>{};
}

Task<std::expected<pelm_base::secret::WipedBytes, FrameError>> read_frame_body(ByteReader& reader,
                                                                               std::size_t cap) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await read_exact(reader, prefix, false); !r) {
    co_return std::unexpected(FrameError::io(r.error()));
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length == 0) co_return std::unexpected(FrameError::empty());
  if (length > cap) co_return std::unexpected(FrameError::too_long(length));
  pelm_base::secret::WipedBytes body(length, 0);
  if (auto r = co_await read_exact(reader, body, true); !r) {
    co_return std::unexpected(FrameError::io(r.error()));
  }
  co_return body;
}

std::expected<json::Value, FrameError> parse_frame_body(std::span<const std::uint8_t> body) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v) return std::unexpected(FrameError::json(std::move(v.error())));
  return std::move(*v);
}

Task<std::expected<json::Value, FrameError>> read_frame(ByteReader& reader, std::size_t cap) {
  auto body = co_await read_frame_body(reader, cap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_frame_body(*body);
}

Task<std::expected<void, FrameError>> write_frame(ByteWriter& writer,
                                                  std::span<const std::uint8_t> body,
                                                  std::size_t cap) {
  if (body.empty()) co_return std::unexpected(FrameError::empty());
  if (body.size() > cap || body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(FrameError::too_long(body.size()));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<ConstBytes, 2> parts{ConstBytes(prefix), body};
  if (auto r = co_await write_all(writer, parts); !r) {
    co_return std::unexpected(FrameError::io(r.error()));
  }
  co_return std::expected<void, FrameError>{};
}

Task<std::expected<void, FrameError>> write_frame(ByteWriter& writer, std::string_view body,
                                                  std::size_t cap) {
  co_return co_await write_frame(
      writer,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()),
      cap);
}

}  // namespace pelm_rmm_proto::framing
