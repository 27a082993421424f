#include "pelm-base/src/json/redact.hpp"

#include <array>

namespace pelm_base::json {

namespace {

// The end (one past) of the value description that starts at `pos`, and the
// kind word that replaces it; npos when the text there describes no value
// that needs hiding.
std::size_t described_end(std::string_view m, std::size_t pos, std::string_view& word) {
  const std::string_view rest = m.substr(pos);
  if (rest.starts_with("string \"")) {
    word = "string";
    std::size_t i = pos + 8;
    while (i < m.size()) {
      if (m[i] == '\\') {
        i += 2;
        continue;
      }
      if (m[i] == '"') return i + 1;
      ++i;
    }
    return m.size();
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTicked{{
      {"integer `", "integer"},
      {"floating point `", "floating point"},
      {"boolean `", "boolean"},
  }};
  for (const auto& [prefix, kind] : kTicked) {
    if (rest.starts_with(prefix)) {
      word = kind;
      const std::size_t close = m.find('`', pos + prefix.size());
      return close == std::string_view::npos ? m.size() : close + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_values(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t hit = std::string_view::npos;
    std::size_t after = 0;
    for (std::string_view lead :
         {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
      const std::size_t at = message.find(lead, i);
      if (at != std::string_view::npos && at < hit) {
        hit = at;
        after = at + lead.size();
      }
    }
    if (hit == std::string_view::npos) break;
    std::string_view word;
    const std::size_t end = described_end(message, after, word);
    out.append(message.substr(i, after - i));
    if (end == std::string_view::npos) {
      i = after;
      continue;
    }
    out.append(word);
    i = end;
  }
  out.append(message.substr(i));
  return out;
}

Error redact_values(Error error) {
  error.message = redact_values(error.message);
  return error;
}

}  // namespace pelm_base::json
