#include "linux-host/desktop/pasteboard_formats.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace linux_host::pasteboard::formats {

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

const Bytes* own_data(const std::vector<Item>& items, std::string_view type) {
  for (const Item& item : items)
    if (const Bytes* d = item.find(type)) return d;
  return nullptr;
}

std::vector<std::string> own_urls(const std::vector<Item>& items, std::size_t max) {
  std::vector<std::string> out;
  for (const Item& item : items) {
    if (out.size() >= max) break;
    if (const Bytes* d = item.find(kTypeFileUrl)) out.emplace_back(d->begin(), d->end());
  }
  return out;
}

std::vector<std::string> offered_names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  for (const Item& item : items) {
    for (const auto& [type, data] : item.representations) {
      if (type == kTypeFileUrl) {
        add(kUriList);
        add(kGnomeFiles);
      } else if (const TypeTargets* t = targets_of_type(type)) {
        for (const char* name : t->targets) add(name);
      } else {
        add(type);
      }
    }
  }
  return out;
}

std::optional<Bytes> served(const std::vector<Item>& items, std::string_view name) {
  if (name == kUriList || name == kGnomeFiles) {
    const auto urls = own_urls(items, SIZE_MAX);
    if (urls.empty()) return std::nullopt;
    std::string text = name == kUriList ? "" : "copy";
    for (const std::string& u : urls) text += name == kUriList ? u + "\r\n" : "\n" + u;
    return Bytes(text.begin(), text.end());
  }
  for (const TypeTargets& t : type_targets()) {
    for (const char* n : t.targets) {
      if (name == n) {
        const Bytes* d = own_data(items, t.type);
        if (d == nullptr) return std::nullopt;
        return *d;
      }
    }
  }
  if (name == kTypeFileUrl) return std::nullopt;
  const Bytes* d = own_data(items, name);
  if (d == nullptr) return std::nullopt;
  return *d;
}

std::vector<std::string> read_names(std::string_view type) {
  if (type == kTypeFileUrl) return {kUriList, kGnomeFiles};
  if (const TypeTargets* t = targets_of_type(type)) {
    std::vector<std::string> out(t->targets.begin(), t->targets.end());
    if (type == kTypeString) out.emplace_back("STRING");
    return out;
  }
  return {std::string(type)};
}

bool declared_as_other(std::string_view declared, std::string_view type) {
  auto among = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), declared) != names.end();
  };
  if (declared.empty() || among(read_names(type))) return false;
  if (type != kTypeFileUrl && among(read_names(kTypeFileUrl))) return true;
  for (const TypeTargets& t : type_targets())
    if (t.type != type && among(read_names(t.type))) return true;
  return false;
}

Bytes as_type(std::string_view name, std::string_view type, Bytes data) {
  if (name == "STRING") data = latin1_to_utf8(data);
  if (type == kTypeHtml) data = html_as_utf8(std::move(data));
  return data;
}

}  // namespace linux_host::pasteboard::formats
