#include "pelm-service/src/protocol/json_writer.hpp"

#include <charconv>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::protocol {

namespace json = pelm_base::json;

void append_json_string(std::string_view text, json::String& out) {
  if (json::append_string(text, out)) return;
  // Ill-formed UTF-8: write the lossy form, and wipe the copy, which may
  // hold a secret.
  std::string lossy = pelm_base::text::to_utf8_lossy(text);
  (void)json::append_string(lossy, out);
  pelm_base::secret::wipe(lossy);
}

void append_json_texts(std::span<const std::string> values, json::String& out) {
  out.push_back('[');
  bool first = true;
  for (const std::string& v : values) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(v, out);
  }
  out.push_back(']');
}

ObjectWriter::ObjectWriter(json::String& out) : out_(out) { out_.push_back('{'); }

void ObjectWriter::key(std::string_view name) {
  if (has_key_) out_.push_back(',');
  has_key_ = true;
  append_json_string(name, out_);
  out_.push_back(':');
}

void ObjectWriter::text(std::string_view name, std::string_view value) {
  key(name);
  append_json_string(value, out_);
}

void ObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_.append(value ? "true" : "false");
}

void ObjectWriter::u64(std::string_view name, std::uint64_t value) {
  key(name);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void ObjectWriter::i64(std::string_view name, std::int64_t value) {
  key(name);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void ObjectWriter::null(std::string_view name) {
  key(name);
  out_.append("null");
}

void ObjectWriter::texts(std::string_view name, std::span<const std::string> values) {
  key(name);
  append_json_texts(values, out_);
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace pelm_service::protocol
