// The frame of the local link: a 4-byte big-endian length, then that many
// bytes of one UTF-8 JSON value. Used by the service for every peer (agents,
// windows, RMM workers) and by the worker for its side.
//
//   auto body = co_await framing::read_frame(reader, 65536);     // json::Value
//   co_await framing::write_frame(writer, text, 1048576);
//
// A read never allocates more than its cap: the length is checked first and
// the body is read into one zero-filled buffer of exactly that length, which
// is wiped when released (frames can carry secrets). After any failure other
// than a refused write the stream is out of step and must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/framing/byte_stream.hpp"

namespace pelm_rmm_proto::framing {

namespace json = pelm_base::json;

// Caps the link uses.
inline constexpr std::size_t kAgentHelloCap = 8192;
inline constexpr std::size_t kSessionAgentCap = 98304;
inline constexpr std::size_t kWindowCap = 8192;
inline constexpr std::size_t kOutboundCap = 1048576;
inline constexpr std::size_t kWorkerHelloCap = 65536;
inline constexpr std::size_t kTaskFrameCap = 1048576;
inline constexpr std::size_t kWorkerAnswerCap = 4194304;

// The failure of one frame read or write. Display texts:
//   Io:      "IPC I/O failed: <the I/O error>"
//   TooLong: "IPC frame length <n> exceeds its configured limit"
//   Empty:   "zero-length IPC frame"
//   Json:    "invalid IPC JSON: <the JSON error>"
class FrameError {
 public:
  enum class Kind : std::uint8_t { io, too_long, empty, json };

  static FrameError io(IoError e) { return FrameError(std::move(e)); }
  static FrameError too_long(std::uint64_t length) { return FrameError(length); }
  static FrameError empty() { return FrameError(std::monostate{}); }
  static FrameError json(json::Error e) { return FrameError(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The I/O error of an Io failure.
  const IoError* io_error() const { return std::get_if<IoError>(&v_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&v_); }
  std::uint64_t length() const {
    auto* n = std::get_if<std::uint64_t>(&v_);
    return n ? *n : 0;
  }
  // The peer closed the stream (before or inside a frame).
  bool is_eof() const { return io_error() && io_error()->is_eof(); }
  std::string to_string() const;

  bool operator==(const FrameError&) const = default;

 private:
  using V = std::variant<IoError, std::uint64_t, std::monostate, json::Error>;
  explicit FrameError(V v) : v_(std::move(v)) {}
  V v_;
};

// Reads exactly buffer.size() bytes, resuming after partial reads. The
// stream ending first is an unexpected-end-of-file error: "early eof" when
// `inside_body`, else "unexpected end of file".
Task<std::expected<void, IoError>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer,
                                              bool inside_body);
// Writes every byte of every buffer, in order.
Task<std::expected<void, IoError>> write_all(ByteWriter& writer,
                                             std::span<const ConstBytes> buffers);

// Reads one frame's body (without parsing it): 4 length bytes (the stream
// ending inside them: Io "unexpected end of file"); 0: Empty; above `cap`:
// TooLong with the length (nothing of the body is read); then the body (the
// stream ending inside it: Io "early eof").
Task<std::expected<pelm_base::secret::WipedBytes, FrameError>> read_frame_body(ByteReader& reader,
                                                                               std::size_t cap);

// Parses a body as one JSON value (white space may follow it, nothing
// else); bytes that are not UTF-8 are a JSON error.
std::expected<json::Value, FrameError> parse_frame_body(std::span<const std::uint8_t> body);

// read_frame_body, then parse_frame_body.
Task<std::expected<json::Value, FrameError>> read_frame(ByteReader& reader, std::size_t cap);

// Writes one frame: refuses an empty body (Empty) and then one longer than
// `cap` or than 4294967295 bytes (TooLong), writing nothing; else the 4
// length bytes and the body, in one gather write where the stream allows.
Task<std::expected<void, FrameError>> write_frame(ByteWriter& writer,
                                                  std::span<const std::uint8_t> body,
                                                  std::size_t cap);
Task<std::expected<void, FrameError>> write_frame(ByteWriter& writer, std::string_view body,
                                                  std::size_t cap);

}  // namespace pelm_rmm_proto::framing
