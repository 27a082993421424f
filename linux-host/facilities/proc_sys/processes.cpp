#include "linux-host/facilities/proc_sys/processes.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "linux-host/facilities/proc_sys/proc_fields.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::processes {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::optional<Stat> stat_of(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ppid ...": comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat f;
  f.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(std::move(w));
  // fields[0] is field 3 of the stat line.
  if (fields.size() < 22) return std::nullopt;
  auto u64 = [&](std::size_t field) -> std::uint64_t {
    return std::strtoull(fields[field - 3].c_str(), nullptr, 10);
  };
  auto i64 = [&](std::size_t field) -> std::int64_t {
    return std::strtoll(fields[field - 3].c_str(), nullptr, 10);
  };
  f.state = fields[0].empty() ? '?' : fields[0][0];
  f.ppid = static_cast<std::uint32_t>(u64(4));
  f.utime = u64(14);
  f.stime = u64(15);
  f.num_threads = i64(20);
  f.starttime = u64(22);
  f.vsize = u64(23);
  f.rss_pages = i64(24);
  return f;
}

std::optional<std::uint32_t> effective_uid(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  return proc_fields::effective_uid_of(*text);
}

std::optional<std::string> user_name(std::uint32_t uid) {
  // A long entry (many group members, a long GECOS field) does not fit the
  // usual buffer: grow it on ERANGE rather than lose the owner's name.
  for (std::size_t size = 1024; size <= (1u << 20); size *= 2) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    std::vector<char> buf(size, 0);
    const int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
    if (r == ERANGE) continue;
    if (r != 0 || out == nullptr || out->pw_name == nullptr) return std::nullopt;
    return pelm_base::text::to_utf8_lossy(out->pw_name);
  }
  return std::nullopt;
}

std::optional<std::string> exe_path(std::uint32_t pid) {
  std::vector<char> buf(4095, 0);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (!pelm_base::text::is_valid_utf8(path)) return std::nullopt;
  // An executable that was removed or replaced while it runs reads as
  // "<path> (deleted)": the path it ran from is the one without the mark,
  // unless a file by that very name is the executable.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    struct stat named {};
    struct stat running {};
    const bool same = ::stat(path.c_str(), &named) == 0 && ::stat(link.c_str(), &running) == 0 &&
                      named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!same) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::optional<std::int64_t> boot_seconds() {
  auto text = read_small_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> arguments(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args = proc_fields::arguments_of(*text);
  for (std::string& arg : args) arg = pelm_base::text::to_utf8_lossy(arg);
  return args;
}

}  // namespace linux_host::processes
