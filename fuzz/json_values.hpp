// Helpers of the fuzz targets that read JSON records.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_fuzz {

// Whether `message` repeats a string value of `text` (parsed as JSON) that
// is long enough not to be there by chance and is not also a key of the
// text or a field the message names in backticks (a record read from an
// array has no keys, and its values may spell its own field names): the
// readers' errors name keys and kinds, never what was sent.
// Messages are printed when they do, for the reproducer's report.
inline bool repeats_a_value(std::string_view text, std::string_view message) {
  auto value = pelm_base::json::parse(text);
  if (!value) return false;
  std::vector<std::string> strings;
  std::vector<std::string> keys;
  std::vector<const pelm_base::json::Value*> todo{&*value};
  while (!todo.empty()) {
    const pelm_base::json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) strings.emplace_back(v->as_string());
    if (const auto* a = v->if_array()) {
      for (const auto& item : *a) todo.push_back(&item);
    }
    if (const auto* o = v->if_object()) {
      for (const auto& m : *o) {
        keys.emplace_back(std::string_view(m.key));
        todo.push_back(&m.value);
      }
    }
  }
  // The field paths the message names, split into their names, and where
  // they stand in it (with their quotes).
  std::vector<std::string_view> fields;
  std::vector<std::pair<std::size_t, std::size_t>> paths;
  for (std::size_t open = message.find('`'); open != std::string_view::npos;) {
    const std::size_t close = message.find('`', open + 1);
    if (close == std::string_view::npos) break;
    paths.emplace_back(open, close + 1);
    std::string_view path = message.substr(open + 1, close - open - 1);
    while (!path.empty()) {
      const std::size_t cut = path.find_first_of(".[]");
      if (cut != 0) fields.push_back(path.substr(0, cut));
      if (cut == std::string_view::npos) break;
      path.remove_prefix(cut + 1);
    }
    open = message.find('`', close + 1);
  }
  // Part of a longer word of the message (a field name the value happens to
  // begin) is no repeat.
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (const std::string& s : strings) {
    if (s.size() < 12) continue;
    bool is_key = false;
    for (const std::string& k : keys) is_key = is_key || k.find(s) != std::string::npos;
    for (std::string_view f : fields) is_key = is_key || f == s;
    if (is_key) continue;
    for (std::size_t at = message.find(s); at != std::string_view::npos;
         at = message.find(s, at + 1)) {
      const std::size_t end = at + s.size();
      // Within a field path the message names (a value that spells part of
      // it with its quotes, "protocol_version`") is no repeat either.
      bool inside_path = false;
      for (const auto& [from, to] : paths) inside_path = inside_path || (at >= from && end <= to);
      if (inside_path) continue;
      const bool inside_word =
          (at > 0 && word_char(message[at - 1]) && word_char(s.front())) ||
          (end < message.size() && word_char(message[end]) && word_char(s.back()));
      if (!inside_word) {
        std::fprintf(stderr, "error repeats a value: %.*s\n", static_cast<int>(message.size()),
                     message.data());
        return true;
      }
    }
  }
  return false;
}

}  // namespace pelm_fuzz
