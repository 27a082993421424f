#include "pelm-service/src/gate/phc.hpp"

#include <algorithm>

namespace pelm_service::gate::phc {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The characters a PHC parameter value may hold (Base64 plus "." and "-").
bool is_value_char(char c) { return b64_value(c) >= 0 || c == '.' || c == '-'; }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<pelm_base::secret::WipedBytes> b64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  pelm_base::secret::WipedBytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits (2 or 4) must be zero, so that every byte string has one
  // encoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<PhcString> parse(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  const std::vector<std::string_view> fields = split(text.substr(1), '$');
  std::size_t next = 0;

  PhcString out;
  const std::string_view ident = fields[next++];
  if (ident.empty() || ident.size() > kMaxIdentLength ||
      !std::all_of(ident.begin(), ident.end(), is_ident_char)) {
    return std::nullopt;
  }
  out.algorithm = std::string(ident);

  if (next < fields.size() && fields[next].starts_with("v=")) {
    const auto version = parse_decimal(fields[next].substr(2));
    if (!version) return std::nullopt;
    out.version = version;
    ++next;
  }

  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    for (const std::string_view pair : split(fields[next], ',')) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (name.empty() || name.size() > kMaxParamNameLength ||
          !std::all_of(name.begin(), name.end(), is_ident_char)) {
        return std::nullopt;
      }
      if (value.empty() || value.size() > kMaxParamValueLength ||
          !std::all_of(value.begin(), value.end(), is_value_char)) {
        return std::nullopt;
      }
      for (const auto& [seen, ignored] : out.params) {
        if (seen == name) return std::nullopt;
      }
      out.params.emplace_back(std::string(name), std::string(value));
    }
    ++next;
  }

  if (next < fields.size()) {
    const std::string_view salt = fields[next++];
    if (salt.size() < kMinSaltTextLength || salt.size() > kMaxSaltTextLength ||
        !std::all_of(salt.begin(), salt.end(), [](char c) { return b64_value(c) >= 0; })) {
      return std::nullopt;
    }
    out.salt = std::string(salt);
  }

  if (next < fields.size()) {
    auto hash = b64_decode(fields[next++]);
    if (!hash || hash->size() < kMinHashBytes || hash->size() > kMaxHashBytes) {
      return std::nullopt;
    }
    out.hash = std::move(hash);
  }

  if (next != fields.size()) return std::nullopt;
  return out;
}

}  // namespace pelm_service::gate::phc
