#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"

#include <charconv>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;

void append_json_string(std::string_view text, json::String& out) {
  if (json::append_string(text, out)) return;
  // Ill-formed UTF-8: write the lossy form, and wipe the copy, which may
  // hold a secret.
  std::string lossy = pelm_base::text::to_utf8_lossy(text);
  (void)json::append_string(lossy, out);
  pelm_base::secret::wipe(lossy);
}

ObjectWriter::ObjectWriter(json::String& out, IllFormedText rule) : out_(out), rule_(rule) {
  out_.push_back('{');
}

void ObjectWriter::string(std::string_view text) {
  if (rule_ == IllFormedText::replace) {
    append_json_string(text, out_);
    return;
  }
  auto r = json::append_string(text, out_);
  if (!r && !error_) error_ = std::move(r.error());
}

void ObjectWriter::key(std::string_view name) {
  if (has_key_) out_.push_back(',');
  has_key_ = true;
  string(name);
  out_.push_back(':');
}

void ObjectWriter::text(std::string_view name, std::string_view value) {
  key(name);
  string(value);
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
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out_.push_back(',');
    string(values[i]);
  }
  out_.push_back(']');
}

void ObjectWriter::close() { out_.push_back('}'); }

namespace {

json::String reserved(std::size_t bytes) {
  json::String s;
  s.reserve(bytes);
  return s;
}

}  // namespace

RecordWriter::RecordWriter(std::string_view type, std::uint32_t protocol_version,
                           std::size_t reserve, IllFormedText rule)
    : out(reserved(reserve)), object(out, rule) {
  object.text("type", type);
  object.u64("protocol_version", protocol_version);
}

json::String RecordWriter::take() {
  object.close();
  return std::move(out);
}

}  // namespace pelm_rmm_proto::agent_link
