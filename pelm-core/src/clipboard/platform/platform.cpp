#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_core::clipboard::platform {

Bytes encode_owner_record(const ApplyContext& c) {
  Bytes out;
  out.reserve(88);
  wire::Writer w(out);
  for (char ch : std::string_view("PCO1")) w.u8(static_cast<std::uint8_t>(ch));
  w.raw(c.attempt_id);
  w.raw(c.generation.id);
  w.u64(c.generation.high);
  w.u64(c.generation.low);
  w.u32(c.format_id);
  w.raw(c.sha256);
  return out;
}

}  // namespace pelm_core::clipboard::platform
