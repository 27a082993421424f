#include "pelm-base/src/json/record.hpp"

#include <algorithm>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_base::json {

namespace {

constexpr std::size_t kDescribedStringBytes = 64;

std::string quoted(std::string_view name) {
  std::string out = "`";
  out += name;
  out += '`';
  return out;
}

bool key_matches(std::string_view key, const Key& k) {
  return key == k.name || (!k.alias.empty() && key == k.alias);
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return "integer `" + std::to_string(*value.if_u64()) + "`";
    case Kind::i64:
      return "integer `" + std::to_string(*value.if_i64()) + "`";
    case Kind::double_: {
      std::string out = "floating point `";
      append_double(*value.if_double(), out);
      out += '`';
      return out;
    }
    case Kind::string: {
      const std::string_view s = value.as_string();
      const std::string_view cut = text::utf8_cut(s, kDescribedStringBytes);
      std::string out = "string ";
      if (!append_string(cut, out)) out += "\"\"";
      if (cut.size() != s.size()) out.insert(out.size() - 1, "...");
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
  Error e;
  e.message = "invalid type: " + describe(value) + ", expected " + std::string(expected);
  return e;
}

Error invalid_value(const Value& value, std::string_view expected) {
  Error e;
  e.message = "invalid value: " + describe(value) + ", expected " + std::string(expected);
  return e;
}

Error custom_error(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

ReadResult read_value(const Value& v, bool& out) {
  const bool* b = v.if_bool();
  if (b == nullptr) return std::unexpected(invalid_type(v, "a boolean"));
  out = *b;
  return {};
}

ReadResult read_value(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}

ReadResult read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out.assign(v.as_string());
  return {};
}

ReadResult read_value(const Value& v, String& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out.assign(v.as_string());
  return {};
}

ReadResult read_value(const Value& v, secret::SecretString& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out.assign(v.as_string());
  return {};
}

ReadResult read_value(const Value& v, Value& out) {
  out = v;
  return {};
}

ReadResult read_value(const Value& v, Object& out) {
  const Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(invalid_type(v, "a map"));
  out = *o;
  return {};
}

ReadResult read_value(const Value& v, Array& out) {
  const Array* a = v.if_array();
  if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
  out = *a;
  return {};
}

namespace detail {

ReadResult read_unsigned(const Value& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u > max) return std::unexpected(invalid_value(v, name));
    out = *u;
    return {};
  }
  if (v.if_i64() != nullptr) return std::unexpected(invalid_value(v, name));
  return std::unexpected(invalid_type(v, name));
}

ReadResult read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& out) {
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  if (const std::int64_t* i = v.if_i64()) {
    if (*i < min) return std::unexpected(invalid_value(v, name));
    out = *i;
    return {};
  }
  return std::unexpected(invalid_type(v, name));
}

void prefix_field(Error& e, std::string_view prefix, bool index) {
  std::string path = index ? "[" + std::string(prefix) + "]" : std::string(prefix);
  if (!e.field.empty()) {
    if (e.field.front() != '[') path += '.';
    path += e.field;
  }
  e.field = std::move(path);
}

}  // namespace detail

RecordReader::RecordReader(const Value& value, const RecordShape& shape) : shape_(shape) {
  if (const Object* o = value.if_object()) {
    object_ = o;
    shape_ok_ = true;
  } else if (const Array* a = value.if_array(); a != nullptr && shape.array_form) {
    array_ = a;
    shape_ok_ = true;
  } else {
    error_ = invalid_type(value, shape.expecting.empty() ? "a map" : shape.expecting);
    error_pos_ = 0;
  }
  declared_.reserve(16);
}

void RecordReader::fail_plain(std::size_t pos, Error e) {
  if (!error_ || pos < error_pos_) {
    error_pos_ = pos;
    error_ = std::move(e);
  }
}

void RecordReader::fail(std::size_t pos, Error e, std::string_view field_name) {
  if (error_ && pos >= error_pos_) return;
  detail::prefix_field(e, field_name, false);
  fail_plain(pos, std::move(e));
}

const Value* RecordReader::locate(Key key, bool required, std::size_t& pos) {
  const std::size_t index = fields_++;
  declared_.push_back(key);
  if (array_ != nullptr) {
    if (index < array_->size()) {
      pos = index;
      return &(*array_)[index];
    }
    if (required) short_array_ = true;
    return nullptr;
  }
  const Object::Members& m = object_->members();
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t first = npos, second = npos;
  std::size_t last_name = npos, last_alias = npos, first_name = npos, first_alias = npos;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::string_view k(m[i].key);
    const bool is_name = k == key.name;
    const bool is_alias = !is_name && !key.alias.empty() && k == key.alias;
    if (!is_name && !is_alias) continue;
    if (first == npos) {
      first = i;
    } else if (second == npos) {
      second = i;
    }
    if (is_name) {
      if (first_name == npos) first_name = i;
      last_name = i;
    } else {
      if (first_alias == npos) first_alias = i;
      last_alias = i;
    }
  }
  if (first == npos) {
    // Missing fields rank after every member, in declaration order.
    if (required) fail_plain(m.size() + index, custom_error("missing field " + quoted(key.name)));
    return nullptr;
  }
  std::size_t chosen = first;
  if (shape_.duplicates == DuplicateKeys::refuse) {
    if (second != npos) fail_plain(second, custom_error("duplicate field " + quoted(key.name)));
  } else {
    if (first_name != npos && first_alias != npos) {
      fail_plain(std::max(first_name, first_alias),
                 custom_error("duplicate field " + quoted(key.name)));
    }
    chosen = last_name != npos ? last_name : last_alias;
  }
  pos = chosen;
  return &m[chosen].value;
}

ReadResult RecordReader::finish() {
  if (shape_ok_) {
    if (object_ != nullptr && shape_.unknown == UnknownKeys::refuse) {
      const Object::Members& m = object_->members();
      for (std::size_t i = 0; i < m.size() && (!error_ || i < error_pos_); ++i) {
        const std::string_view k(m[i].key);
        bool known = false;
        for (const Key& d : declared_) {
          if (key_matches(k, d)) {
            known = true;
            break;
          }
        }
        if (known) continue;
        std::string msg = "unknown field " + quoted(k);
        if (declared_.empty()) {
          msg += ", there are no fields";
        } else if (declared_.size() == 1) {
          msg += ", expected " + quoted(declared_[0].name);
        } else if (declared_.size() == 2) {
          msg += ", expected " + quoted(declared_[0].name) + " or " + quoted(declared_[1].name);
        } else {
          msg += ", expected one of ";
          for (std::size_t j = 0; j < declared_.size(); ++j) {
            if (j != 0) msg += ", ";
            msg += quoted(declared_[j].name);
          }
        }
        fail_plain(i, custom_error(std::move(msg)));
        break;
      }
    }
    if (array_ != nullptr) {
      const std::size_t n = array_->size();
      if (short_array_) {
        std::string expecting(shape_.array_expecting);
        if (expecting.empty()) {
          expecting = std::string(shape_.expecting.empty() ? "a record" : shape_.expecting) +
                      " with " + std::to_string(fields_) +
                      (fields_ == 1 ? " element" : " elements");
        }
        fail_plain(n,
                   custom_error("invalid length " + std::to_string(n) + ", expected " + expecting));
      } else if (n > fields_) {
        fail_plain(n, custom_error("invalid length " + std::to_string(n) +
                                   ", expected fewer elements in array"));
      }
    }
  }
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

}  // namespace pelm_base::json
