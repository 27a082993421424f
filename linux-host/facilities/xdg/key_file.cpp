#include "linux-host/facilities/xdg/key_file.hpp"

#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::xdg {

namespace text = pelm_base::text;

namespace {

std::string_view trim(std::string_view s) { return text::trim_ascii_whitespace(s); }

}  // namespace

KeyGroup group(std::string_view text, std::string_view name) {
  KeyGroup out;
  bool in = false;
  for (std::string_view line : system_files::lines_of(text)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      in = line == "[" + std::string(name) + "]";
      continue;
    }
    if (!in) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.find('[') != std::string_view::npos) continue;
    out.emplace(std::string(key), std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

std::optional<std::string> key_of(const KeyGroup& g, std::string_view key) {
  auto it = g.find(key);
  if (it == g.end() || it->second.empty() || !text::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> program_of(std::string_view line, bool unit) {
  line = trim(line);
  if (unit) {
    while (!line.empty() && std::string_view("-@:+!").find(line[0]) != std::string_view::npos) {
      line.remove_prefix(1);
    }
  }
  if (!line.empty() && line[0] == '"') {
    const std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    line = line.substr(1, end - 1);
  } else {
    line = line.substr(0, line.find_first_of(" \t"));
  }
  if (line.empty() || !text::is_valid_utf8(line)) return std::nullopt;
  return std::string(line);
}

}  // namespace linux_host::xdg
