#include "pelm-webrtc/src/error.hpp"

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/log/log.hpp"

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

// Length of the valid UTF-8 sequence starting at `s[i]`, or, when it is
// invalid, the negated length of its maximal invalid subpart (at least 1).
int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return need + 1;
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string shim_string(char* native) {
  if (native == nullptr) return {};
  std::string text = utf8_lossy(native);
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
