// Test support: the text of a file (a /proc entry, a log) and the fields of
// NUL-separated entries such as /proc/PID/cmdline and /proc/PID/environ.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pelm_base::test_support {

// The whole file, or "" when it cannot be read (a process that has gone).
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
