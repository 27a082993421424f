// Stand-ins for the shutdown tool and the script tool of the power and
// session actions. A Linux host (a developer's machine, a CI runner) must
// never sleep, power off, restart or log out because of them: they check
// their arguments as the real tools would, append the request to the
// request log and exit 0. The program's name says which tool it is.
//
//   shutdown (-h|-r|-s) <time>
//   osascript -e <script>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "pelm-base/src/paths/paths.hpp"

namespace {

int usage(std::string_view tool) {
  std::fprintf(stderr, "usage: %s\n",
               tool == "osascript" ? "osascript -e <script>" : "shutdown [-h | -r | -s] <time>");
  return 64;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int record(std::string_view tool, int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path log = pelm_base::paths::system(pelm_base::paths::kPowerRequestLog);
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%.*s: cannot record the request in %s: %s\n",
                 static_cast<int>(tool.size()), tool.data(), log.c_str(), std::strerror(errno));
    return 2;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = std::to_string(now) + " " + std::string(tool);
  for (int i = 1; i < argc; ++i) line += " " + quoted(argv[i]);
  line += "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "%.*s: cannot record the request in %s\n", static_cast<int>(tool.size()),
                 tool.data(), log.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("shutdown");
  const std::string_view tool = name;
  if (tool == "osascript") {
    if (argc != 3 || std::string_view(argv[1]) != "-e") return usage(tool);
  } else {
    if (argc != 3) return usage(tool);
    const std::string_view mode = argv[1];
    if (mode != "-h" && mode != "-r" && mode != "-s") return usage(tool);
  }
  return record(tool, argc, argv);
}
