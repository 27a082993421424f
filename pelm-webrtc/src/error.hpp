// The wrapper's error value and the conversions of native results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

namespace pelm_webrtc {

class Error {
 public:
  enum class Kind : std::uint8_t {
    FactoryCreateFailed,
    PcCreateFailed,
    DataChannelCreateFailed,
    InvalidArgument,
    Internal,
    NotReady,
  };

  static Error factory_create_failed() { return Error(Kind::FactoryCreateFailed, {}); }
  static Error pc_create_failed(std::string text) {
    return Error(Kind::PcCreateFailed, std::move(text));
  }
  static Error data_channel_create_failed(std::string text) {
    return Error(Kind::DataChannelCreateFailed, std::move(text));
  }
  static Error invalid_argument(std::string text) {
    return Error(Kind::InvalidArgument, std::move(text));
  }
  static Error internal(std::string text) { return Error(Kind::Internal, std::move(text)); }
  static Error not_ready() { return Error(Kind::NotReady, {}); }

  Kind kind() const { return kind_; }
  // The carried text; empty for the values that carry none.
  const std::string& text() const { return text_; }

  // "factory creation failed", "peer connection creation failed: <text>",
  // "data channel creation failed: <text>", "invalid argument: <text>",
  // "internal: <text>", "not ready".
  std::string to_string() const;
  // The value's name, and for text-carrying values the text quoted in
  // parentheses: Internal("AddIceCandidate failed").
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Takes a text returned by the native interface: NULL gives an empty text;
// otherwise the bytes up to the NUL, converted as UTF-8 with replacement. The
// native string is freed.
std::string shim_string(char* native);

// A native result code: 0 success; 1 InvalidArgument and 2 Internal with the
// native error text (which is freed); anything else NotReady.
std::expected<void, Error> map_code(std::int32_t code, char* native_error);

}  // namespace pelm_webrtc
