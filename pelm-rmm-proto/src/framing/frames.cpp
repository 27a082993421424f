#include "pelm-rmm-proto/src/framing/frames.hpp"

#include "pelm-base/src/json/write.hpp"

namespace pelm_rmm_proto::framing {

void write_type_tag(json::Object& object, std::string_view name) {
  object.push_back("type", json::Value(name));
}

Task<std::expected<WorkerFrame, FrameError>> read_worker_frame(ByteReader& reader,
                                                               std::size_t cap) {
  auto body = co_await read_frame(reader, cap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto frame = pelm_rmm_proto::read_worker_frame(*body);
  if (!frame) co_return std::unexpected(FrameError::json(std::move(frame.error())));
  co_return std::move(*frame);
}

Task<std::expected<ServiceFrame, FrameError>> read_service_frame(ByteReader& reader,
                                                                 std::size_t cap) {
  auto body = co_await read_frame(reader, cap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto frame = pelm_rmm_proto::read_service_frame(*body);
  if (!frame) co_return std::unexpected(FrameError::json(std::move(frame.error())));
  co_return std::move(*frame);
}

namespace {

Task<std::expected<void, FrameError>> send_value(ByteWriter& writer, json::Value value,
                                                 std::size_t cap) {
  // Wiped when released: a stream task carries its attach ticket.
  json::String body;
  body.reserve(128);
  if (auto r = json::write(value, body); !r) {
    co_return std::unexpected(FrameError::json(std::move(r.error())));
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  co_return co_await write_frame(writer, bytes, cap);
}

}  // namespace

Task<std::expected<void, FrameError>> send_frame(ByteWriter& writer, const WorkerFrame& frame,
                                                 std::size_t cap) {
  json::Value value = frame.to_value();
  co_return co_await send_value(writer, std::move(value), cap);
}

Task<std::expected<void, FrameError>> send_frame(ByteWriter& writer, const ServiceFrame& frame,
                                                 std::size_t cap) {
  json::Value value = frame.to_value();
  co_return co_await send_value(writer, std::move(value), cap);
}

}  // namespace pelm_rmm_proto::framing
