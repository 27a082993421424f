// The one translation unit that instantiates Boost.JSON's parser.
#include "pelm-base/src/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_base::json {

namespace {

namespace bj = boost::json;

using ValueStack = std::vector<Value, secret::ZeroingAllocator<Value>>;
using KeyStack = std::vector<String, secret::ZeroingAllocator<String>>;

// Builds the tree on two flat stacks: values (array elements and member
// values in order) and the keys of the open objects. A closing bracket moves
// its last n entries into a new container.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Builder() {
    values_.reserve(64);
    keys_.reserve(32);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Array a;
    a.reserve(n);
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) a.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Object o;
    o.reserve(n);
    const auto vfirst = values_.end() - static_cast<std::ptrdiff_t>(n);
    const auto kfirst = keys_.end() - static_cast<std::ptrdiff_t>(n);
    auto k = kfirst;
    for (auto v = vfirst; v != values_.end(); ++v, ++k) {
      o.members().emplace_back(std::move(*k), std::move(*v));
    }
    values_.erase(vfirst, values_.end());
    keys_.erase(kfirst, keys_.end());
    values_.emplace_back(std::move(o));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (part_.empty()) {
      values_.emplace_back(std::string_view(s.data(), s.size()));
    } else {
      part_.append(s.data(), s.size());
      values_.emplace_back(take_part());
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (part_.empty()) {
      keys_.emplace_back(s.data(), s.size());
    } else {
      part_.append(s.data(), s.size());
      keys_.push_back(take_part());
    }
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const bool negative_zero = i == 0 && number_text(s).starts_with('-');
    number_.clear();
    if (negative_zero) {
      values_.emplace_back(-0.0);
    } else {
      values_.emplace_back(i);  // a non-negative one becomes u64
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // Boost's own conversion may be one unit in the last place off; read the
    // text again with the exact conversion.
    const std::string_view text = number_text(s);
    double exact = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    number_.clear();
    if (r.ec == std::errc()) {
      d = exact;
    } else if (r.ec == std::errc::result_out_of_range && !std::isinf(d)) {
      // An underflow: Boost's value (zero or a subnormal) stands.
    } else {
      message_ = "number out of range";
      ec = bj::error::exception;
      return false;
    }
    if (std::isinf(d)) {
      message_ = "number out of range";
      ec = bj::error::exception;
      return false;
    }
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value take_result() {
    Value v = std::move(values_.back());
    values_.pop_back();
    return v;
  }
  const std::string& message() const { return message_; }

 private:
  String take_part() {
    String s = std::move(part_);
    secret::wipe(part_);
    return s;
  }
  std::string_view number_text(bj::string_view last) {
    if (number_.empty()) return {last.data(), last.size()};
    number_.append(last.data(), last.size());
    return number_;
  }

  ValueStack values_;
  KeyStack keys_;
  String part_;
  String number_;
  std::string message_;
};

// Whether byte `offset` of `text` lies inside a string, and whether it is
// the character right after a backslash.
struct StringContext {
  bool in_string = false;
  bool after_backslash = false;
};

StringContext string_context(std::string_view text, std::size_t offset) {
  StringContext ctx;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (!ctx.in_string) {
      if (c == '"') ctx.in_string = true;
    } else if (ctx.after_backslash) {
      ctx.after_backslash = false;
    } else if (c == '\\') {
      ctx.after_backslash = true;
    } else if (c == '"') {
      ctx.in_string = false;
    }
  }
  return ctx;
}

bool is_high_surrogate_escape_before(std::string_view text, std::size_t offset) {
  if (offset < 6) return false;
  const std::string_view e = text.substr(offset - 6, 6);
  return e[0] == '\\' && e[1] == 'u' && (e[2] == 'd' || e[2] == 'D') &&
         (e[3] == '8' || e[3] == '9' || e[3] == 'a' || e[3] == 'b' || e[3] == 'A' || e[3] == 'B');
}

std::string describe_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("unexpected character `") + char(c) + "`";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 15];
}

// A short text for a syntax error at `offset`, worked out from the input
// since Boost reports only "syntax error".
std::string syntax_message(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "EOF while parsing a value";
  const auto c = static_cast<unsigned char>(text[offset]);
  const StringContext ctx = string_context(text, offset);
  if (ctx.in_string) {
    if (is_high_surrogate_escape_before(text, offset)) {
      return "lone leading surrogate in hex escape";
    }
    if (ctx.after_backslash) return "invalid escape";
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (c >= 0x80) return "invalid UTF-8 in string";
    return "invalid escape";
  }
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) return "unexpected byte order mark";
  if (c >= 0x80 && text::valid_utf8_prefix(text.substr(offset)) == 0) return "invalid UTF-8";
  return describe_byte(c);
}

std::string error_message(const bj::error_code& ec, std::string_view text, std::size_t offset,
                          const Builder& b) {
  if (ec == bj::error::exception && !b.message().empty()) return b.message();
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::incomplete) return "EOF while parsing a value";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::expected_utf16_escape) {
    return "lone leading surrogate in hex escape";
  }
  if (ec == bj::error::illegal_trailing_surrogate) return "lone trailing surrogate in hex escape";
  if (ec == bj::error::expected_hex_digit) return "invalid escape";
  if (ec == bj::error::syntax) return syntax_message(text, offset);
  return ec.message();
}

Error positioned(std::string message, std::string_view text, std::size_t offset) {
  Error e;
  e.message = std::move(message);
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = offset - line_start + 1;
  return e;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  bj::parse_options opts;
  opts.max_depth = options.max_depth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  bj::basic_parser<Builder> parser(opts);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    return std::unexpected(positioned(error_message(ec, text, used, parser.handler()), text, used));
  }
  for (std::size_t i = used; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return std::unexpected(positioned("trailing characters", text, i));
    }
  }
  return parser.handler().take_result();
}

}  // namespace pelm_base::json
