#include "pelm-base/src/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for bytes that need an escape.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

template <class Out>
std::expected<void, Error> put_string(std::string_view s, Out& out) {
  if (text::valid_utf8_prefix(s) != s.size()) {
    return std::unexpected(Error{"invalid UTF-8 in string", {}, 0, 0});
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscape.needs[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return {};
}

template <class Out>
void put_u64(std::uint64_t v, Out& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Out>
void put_i64(std::int64_t v, Out& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The shortest round-trip digits laid out as the Rust ryu crate does (which
// is what peers written with serde_json produce).
template <class Out>
void put_double(double d, Out& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  char buf[48];
  std::size_t n = 0;
  if (t.front() == '-') {
    buf[n++] = '-';
    t.remove_prefix(1);
  }
  const std::size_t epos = t.find('e');
  char digits[20];
  std::size_t length = 0;
  for (char c : t.substr(0, epos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::string_view es = t.substr(epos + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  if (length == 1 && digits[0] == '0') {
    std::memcpy(buf + n, "0.0", 3);
    out.append(buf, n + 3);
    return;
  }
  const int len = static_cast<int>(length);
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - len;    // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    std::memcpy(buf + n, digits, length);
    n += length;
    for (int i = len; i < kk; ++i) buf[n++] = '0';
    buf[n++] = '.';
    buf[n++] = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(buf + n, digits, static_cast<std::size_t>(kk));
    n += static_cast<std::size_t>(kk);
    buf[n++] = '.';
    std::memcpy(buf + n, digits + kk, length - static_cast<std::size_t>(kk));
    n += length - static_cast<std::size_t>(kk);
  } else if (kk > -5 && kk <= 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = kk; i < 0; ++i) buf[n++] = '0';
    std::memcpy(buf + n, digits, length);
    n += length;
  } else {
    buf[n++] = digits[0];
    if (length > 1) {
      buf[n++] = '.';
      std::memcpy(buf + n, digits + 1, length - 1);
      n += length - 1;
    }
    buf[n++] = 'e';
    const auto er = std::to_chars(buf + n, buf + sizeof buf, kk - 1);
    n = static_cast<std::size_t>(er.ptr - buf);
  }
  out.append(buf, n);
}

template <class Out>
void put_indent(Out& out, std::size_t level) {
  out.push_back('\n');
  for (std::size_t i = 0; i < level; ++i) out.append("  ", 2);
}

template <class Out>
std::expected<void, Error> put_value(const Value& v, Out& out, bool pretty, std::size_t level) {
  switch (v.kind()) {
    case Kind::null:
      out.append("null", 4);
      return {};
    case Kind::boolean:
      if (*v.if_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return {};
    case Kind::u64:
      put_u64(*v.if_u64(), out);
      return {};
    case Kind::i64:
      put_i64(*v.if_i64(), out);
      return {};
    case Kind::double_:
      put_double(*v.if_double(), out);
      return {};
    case Kind::string:
      return put_string(v.as_string(), out);
    case Kind::array: {
      const Array& a = *v.if_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.push_back(',');
        if (pretty) put_indent(out, level + 1);
        if (auto r = put_value(a[i], out, pretty, level + 1); !r) return r;
      }
      if (pretty && !a.empty()) put_indent(out, level);
      out.push_back(']');
      return {};
    }
    case Kind::object: {
      const Object& o = *v.if_object();
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i != 0) out.push_back(',');
        if (pretty) put_indent(out, level + 1);
        if (auto r = put_string(o[i].key, out); !r) return r;
        out.push_back(':');
        if (pretty) out.push_back(' ');
        if (auto r = put_value(o[i].value, out, pretty, level + 1); !r) return r;
      }
      if (pretty && !o.empty()) put_indent(out, level);
      out.push_back('}');
      return {};
    }
  }
  return {};
}

template <class Out>
std::expected<void, Error> write_into(const Value& v, Out& out, bool pretty) {
  const std::size_t start = out.size();
  auto r = put_value(v, out, pretty, 0);
  if (!r) {
    // Leave the caller's buffer as it was; the allocator or the caller's
    // own wipe takes care of what the partial text held.
    if constexpr (std::is_same_v<Out, String>) {
      secret::secure_zero(out.data() + start, out.size() - start);
    }
    out.resize(start);
  }
  return r;
}

}  // namespace

std::expected<std::string, Error> write(const Value& value) {
  std::string out;
  if (auto r = write_into(value, out, false); !r) return std::unexpected(r.error());
  return out;
}
std::expected<void, Error> write(const Value& value, std::string& out) {
  return write_into(value, out, false);
}
std::expected<void, Error> write(const Value& value, String& out) {
  return write_into(value, out, false);
}

std::expected<std::string, Error> write_pretty(const Value& value) {
  std::string out;
  if (auto r = write_into(value, out, true); !r) return std::unexpected(r.error());
  return out;
}
std::expected<void, Error> write_pretty(const Value& value, std::string& out) {
  return write_into(value, out, true);
}
std::expected<void, Error> write_pretty(const Value& value, String& out) {
  return write_into(value, out, true);
}

std::expected<void, Error> append_string(std::string_view text, std::string& out) {
  return put_string(text, out);
}
std::expected<void, Error> append_string(std::string_view text, String& out) {
  return put_string(text, out);
}

void append_double(double value, std::string& out) { put_double(value, out); }

}  // namespace pelm_base::json
