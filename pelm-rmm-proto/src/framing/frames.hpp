// Typed frames of the worker link on a byte stream: a frame read and decoded
// as the family the caller expects, and a frame serialised and written.
//
//   auto task = co_await framing::read_service_frame(link, 65536);
//   co_await framing::send_frame(link, WorkerFrame(RmmStreamAttached{id}), 1048576);
#pragma once

#include <cstddef>
#include <string_view>

#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

namespace pelm_rmm_proto::framing {

// Writes the member `type` with `name` as its value: the first member of
// every frame and of a context object.
void write_type_tag(json::Object& object, std::string_view name);

// One frame decoded as a WorkerFrame (the service's reads) or as a
// ServiceFrame (the worker's). A decoding failure is FrameError::Json.
Task<std::expected<WorkerFrame, FrameError>> read_worker_frame(ByteReader& reader, std::size_t cap);
Task<std::expected<ServiceFrame, FrameError>> read_service_frame(ByteReader& reader,
                                                                 std::size_t cap);

// Serialises a frame into one compact body (a buffer that starts with room
// for 128 bytes) and writes it with write_frame under `cap`. A frame that
// the cap refuses is not written at all (TooLong with the body length).
Task<std::expected<void, FrameError>> send_frame(ByteWriter& writer, const WorkerFrame& frame,
                                                 std::size_t cap);
Task<std::expected<void, FrameError>> send_frame(ByteWriter& writer, const ServiceFrame& frame,
                                                 std::size_t cap);

}  // namespace pelm_rmm_proto::framing
