// The readers of another application's answers on the X server's CLIPBOARD
// selection: a GetProperty reply built from the input (its format, its
// items, in a buffer of exactly the reply's size) gives its value's bytes
// and no more, a TARGETS answer its whole atoms; and what the pasteboard
// makes of the bytes under every name it reads a type from (Latin-1 and
// UTF-16 HTML turned into UTF-8, file lists into URLs), which the Wayland
// compositors' clipboards share.
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "linux-host/desktop/pasteboard_formats.hpp"
#include "linux-host/facilities/x11/selection_reply.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace {

namespace pb = linux_host::pasteboard;
namespace formats = pb::formats;
namespace sel = pb::x11_selection;

bool utf8(const pb::Bytes& b) {
  return pelm_base::text::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void reply(std::uint8_t format, const std::uint8_t* data, std::size_t size) {
  const std::size_t unit = format / 8;
  const std::size_t items = unit == 0 ? 0 : size / unit;
  const std::size_t bytes = items * unit;
  // The reply as xcb hands it out: the fixed part, then the value.
  auto* r =
      static_cast<xcb_get_property_reply_t*>(std::malloc(sizeof(xcb_get_property_reply_t) + bytes));
  PELM_FUZZ_CHECK(r != nullptr);
  std::memset(r, 0, sizeof *r);
  r->response_type = XCB_GET_PROPERTY;
  r->format = format;
  r->type = XCB_ATOM_ATOM;
  r->value_len = static_cast<std::uint32_t>(items);
  r->length = static_cast<std::uint32_t>((bytes + 3) / 4);
  if (bytes != 0) std::memcpy(r + 1, data, bytes);
  const pb::Bytes value = sel::property_value(*r);
  PELM_FUZZ_CHECK(value.size() == bytes);
  PELM_FUZZ_CHECK(bytes == 0 || std::memcmp(value.data(), data, bytes) == 0);
  std::free(r);

  const auto atoms = sel::target_atoms(value);
  PELM_FUZZ_CHECK(atoms.size() == value.size() / 4);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    xcb_atom_t a;
    std::memcpy(&a, value.data() + i * 4, 4);
    PELM_FUZZ_CHECK(atoms[i] == a);
  }
}

void conversions(const pb::Bytes& data) {
  for (const formats::TypeTargets& t : formats::type_targets()) {
    for (const std::string& name : formats::read_names(t.type)) {
      const pb::Bytes got = formats::as_type(name, t.type, data);
      if (name == "STRING") {
        PELM_FUZZ_CHECK(utf8(got) && got.size() >= data.size() && got.size() <= 2 * data.size());
      }
      const bool utf16 = data.size() >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) ||
                                              (data[0] == 0xFE && data[1] == 0xFF));
      if (t.type == pb::kTypeHtml && utf16) PELM_FUZZ_CHECK(utf8(got));
      if (name != "STRING" && !(t.type == pb::kTypeHtml && utf16)) PELM_FUZZ_CHECK(got == data);
    }
  }
  for (const bool gnome : {false, true}) {
    for (const std::string& url : formats::url_lines(data, gnome)) {
      PELM_FUZZ_CHECK(!url.empty() && url.front() != '#');
      PELM_FUZZ_CHECK(url.find('\n') == std::string::npos);
      PELM_FUZZ_CHECK(url.back() != '\r' && url.back() != '\0');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reply's format: 0 (no value), 8, 16 or 32.
  static constexpr std::uint8_t kFormats[] = {0, 8, 16, 32};
  reply(kFormats[data[0] % 4], data + 1, size - 1);
  conversions(pb::Bytes(data + 1, data + size));
  return 0;
}
