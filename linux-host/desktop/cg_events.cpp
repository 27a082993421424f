#include "linux-host/desktop/cg_events.hpp"

#include <cstdlib>

namespace linux_host::input_events {

std::u32string scalars_of(const std::u16string& units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out += 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u < 0xD800 || u > 0xDFFF) {
      out += u;
    }
  }
  return out;
}

std::int64_t wheel_clicks(const Event& e, std::int64_t v) {
  if (e.scroll_unit == ScrollUnit::Line || v == 0) return v;
  const std::int64_t n = (std::llabs(v) + 20) / 40;
  return (v > 0 ? 1 : -1) * (n < 1 ? 1 : n);
}

}  // namespace linux_host::input_events
