// Test support: the text of a file (a /proc entry, a log), the numbers of
// /proc/PID/status and the fields of NUL-separated entries such as
// /proc/PID/cmdline and /proc/PID/environ.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelm_base::test_support {

// The whole file, or "" when it cannot be read (a process that has gone).
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number of the line "KEY:" of a /proc/PID/status text (kB for the
// memory figures), or 0 when it has no such line.
inline std::uint64_t status_number(const std::string& status, std::string_view key) {
  const std::string line = "\n" + std::string(key) + ":";
  const auto at = status.find(line);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + line.size(), nullptr, 10);
}

// Every NUL-terminated field; a last field without its NUL is dropped, as
// the kernel ends each one.
inline std::vector<std::string> nul_split(const std::string& raw) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

}  // namespace pelm_base::test_support
