#include <utility>

#include "linux-host/facilities/x11/x11_pasteboard_impl.hpp"

namespace linux_host::pasteboard::x11_selection {

namespace {

void append_utf8(std::uint32_t cp, Bytes& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

const std::vector<TypeTargets>& type_targets() {
  static const std::vector<TypeTargets> table = {
      {kTypeString, {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}},
      {kTypeHtml, {"text/html"}},
      {kTypeRtf, {"text/rtf", "application/rtf"}},
      {kTypePng, {"image/png"}},
      {kTypeTiff, {"image/tiff"}},
  };
  return table;
}

const TypeTargets* targets_of_type(std::string_view type) {
  for (const TypeTargets& t : type_targets())
    if (t.type == type) return &t;
  return nullptr;
}

Bytes latin1_to_utf8(const Bytes& in) {
  Bytes out;
  out.reserve(in.size());
  for (std::uint8_t b : in) append_utf8(b, out);
  return out;
}

// HTML as some browsers put it on the selection: UTF-16 with a byte-order
// mark. Anything else is left as it is (the caller checks UTF-8).
Bytes html_as_utf8(Bytes in) {
  if (in.size() < 2) return in;
  const bool le = in[0] == 0xFF && in[1] == 0xFE;
  const bool be = in[0] == 0xFE && in[1] == 0xFF;
  if (!le && !be) return in;
  Bytes out;
  out.reserve(in.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return le ? (in[i] | in[i + 1] << 8) : (in[i] << 8 | in[i + 1]);
  };
  for (std::size_t i = 2; i + 1 < in.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < in.size()) {
      const std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp == 0) break;
    append_utf8(cp, out);
  }
  return out;
}

// The URLs of a text/uri-list (comments and empty lines skipped) or of the
// lines after the first of x-special/gnome-copied-files.
std::vector<std::string> url_lines(const Bytes& data, bool skip_first) {
  std::vector<std::string> out;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (std::exchange(first, false) && skip_first) continue;
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace linux_host::pasteboard::x11_selection
