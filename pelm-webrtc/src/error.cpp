#include "pelm-webrtc/src/error.hpp"

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_webrtc {

namespace {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::FactoryCreateFailed:
      return "FactoryCreateFailed";
    case Error::Kind::PcCreateFailed:
      return "PcCreateFailed";
    case Error::Kind::DataChannelCreateFailed:
      return "DataChannelCreateFailed";
    case Error::Kind::InvalidArgument:
      return "InvalidArgument";
    case Error::Kind::Internal:
      return "Internal";
    case Error::Kind::NotReady:
      return "NotReady";
  }
  return "Unknown";
}

bool carries_text(Error::Kind kind) {
  return kind != Error::Kind::FactoryCreateFailed && kind != Error::Kind::NotReady;
}

}  // namespace

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::FactoryCreateFailed:
      return "factory creation failed";
    case Kind::PcCreateFailed:
      return "peer connection creation failed: " + text_;
    case Kind::DataChannelCreateFailed:
      return "data channel creation failed: " + text_;
    case Kind::InvalidArgument:
      return "invalid argument: " + text_;
    case Kind::Internal:
      return "internal: " + text_;
    case Kind::NotReady:
      return "not ready";
  }
  return "unknown";
}

std::string Error::debug_string() const {
  std::string out(kind_name(kind_));
  if (carries_text(kind_)) {
    out += '(';
    pelm_base::log::append_quoted(out, text_);
    out += ')';
  }
  return out;
}

std::string shim_string(char* native) {
  if (native == nullptr) return {};
  std::string text = pelm_base::text::to_utf8_lossy(native);
  pelm_string_free(native);
  return text;
}

std::expected<void, Error> map_code(std::int32_t code, char* native_error) {
  switch (code) {
    case 0:
      pelm_string_free(native_error);
      return {};
    case 1:
      return std::unexpected(Error::invalid_argument(shim_string(native_error)));
    case 2:
      return std::unexpected(Error::internal(shim_string(native_error)));
    default:
      pelm_string_free(native_error);
      return std::unexpected(Error::not_ready());
  }
}

}  // namespace pelm_webrtc
