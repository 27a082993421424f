// The compact JSON writer of the local link's records: one object appended
// to a buffer key by key, in the order of the calls, so that fragments shared
// by several bodies (granted capabilities, clipboard policy, the service's
// session list) are written by the same code wherever they appear.
//
// The buffer is a json::String, whose memory is wiped when released, because
// several records carry secrets (attach tickets, relay passwords, tokens).
// A text that is not valid UTF-8 (which no caller should pass) is handled by
// the writer's rule. With IllFormedText::replace, the rule of the service's
// records, each ill-formed sequence is written as U+FFFD, so that the result
// is always one valid JSON object and writing never fails. With
// IllFormedText::refuse, the rule of the records that agents and windows
// write, the first such text becomes the writer's error ("invalid UTF-8 in
// string") and the caller discards the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_rmm_proto::agent_link {

enum class IllFormedText { replace, refuse };

// Appends `text` as a quoted, escaped JSON string, ill-formed UTF-8 replaced.
void append_json_string(std::string_view text, pelm_base::json::String& out);

class ObjectWriter {
 public:
  // Opens an object at the end of `out` ("{").
  explicit ObjectWriter(pelm_base::json::String& out, IllFormedText rule = IllFormedText::replace);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Whether a key has been written into this object.
  bool has_key() const { return has_key_; }

  // Writes "," when the object already has a key, then the key and ":".
  // The value must follow at once.
  void key(std::string_view name);

  void text(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void u64(std::string_view name, std::uint64_t value);
  void i64(std::string_view name, std::int64_t value);
  void null(std::string_view name);
  void texts(std::string_view name, std::span<const std::string> values);

  // Closes the object ("}"). No key may be written after it.
  void close();

  pelm_base::json::String& buffer() { return out_; }

  // The first text refused under IllFormedText::refuse; none otherwise.
  const std::optional<pelm_base::json::Error>& error() const { return error_; }

 private:
  void string(std::string_view text);

  pelm_base::json::String& out_;
  IllFormedText rule_;
  bool has_key_ = false;
  std::optional<pelm_base::json::Error> error_;
};

// One record being written: a buffer that starts at `reserve` bytes, "{",
// then `type` and `protocol_version`; the keys follow through `object`.
struct RecordWriter {
  RecordWriter(std::string_view type, std::uint32_t protocol_version, std::size_t reserve,
               IllFormedText rule = IllFormedText::replace);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Closes the object and hands its text over.
  pelm_base::json::String take();

  pelm_base::json::String out;
  ObjectWriter object;
};

}  // namespace pelm_rmm_proto::agent_link
