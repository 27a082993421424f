// The compact JSON writer of the service's IPC records: one object appended
// to a buffer key by key, in the order of the calls, so that fragments shared
// by several bodies (granted capabilities, clipboard policy, sessions) are
// written by the same code wherever they appear.
//
// The buffer is a json::String, whose memory is wiped when released, because
// several records carry secrets (attach tickets, relay passwords). Writing
// never fails: a text that is not valid UTF-8 (which no caller should pass)
// is written with each ill-formed sequence replaced by U+FFFD, so that the
// result is always one valid JSON object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/json/value.hpp"

namespace pelm_service::protocol {

// Appends `text` as a quoted, escaped JSON string (see above for ill-formed
// UTF-8).
void append_json_string(std::string_view text, pelm_base::json::String& out);

class ObjectWriter {
 public:
  // Opens an object at the end of `out` ("{").
  explicit ObjectWriter(pelm_base::json::String& out);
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

 private:
  pelm_base::json::String& out_;
  bool has_key_ = false;
};

// Appends `values` as a JSON array of strings.
void append_json_texts(std::span<const std::string> values, pelm_base::json::String& out);

}  // namespace pelm_service::protocol
