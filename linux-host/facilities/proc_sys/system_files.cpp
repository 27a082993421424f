#include "linux-host/facilities/proc_sys/system_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::system_files {

namespace fs = std::filesystem;
namespace text = pelm_base::text;

namespace {

// Opens a regular file without following it into a FIFO or device.
int open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_regular(const fs::path& path, std::size_t max_bytes,
                                        bool refuse_larger) {
  const int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  while (out.size() < max_bytes + (refuse_larger ? 1 : 0)) {
    const std::size_t want = std::min(sizeof buf, max_bytes + (refuse_larger ? 1 : 0) - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || (refuse_larger && out.size() > max_bytes)) return std::nullopt;
  return out;
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<Time> birth_time(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0 || sx.stx_btime.tv_nsec >= 1000000000u) return std::nullopt;
  return Time(std::chrono::seconds(sx.stx_btime.tv_sec)) +
         std::chrono::nanoseconds(sx.stx_btime.tv_nsec);
}

std::optional<Time> modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return Time(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string unescape_octal(std::string_view s) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<Account> accounts() {
  std::vector<Account> out;
  const auto passwd = read_small(pelm_base::paths::system("/etc/passwd"));
  if (!passwd) return out;
  for (std::string_view line : lines_of(*passwd)) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = line.find(':', start);
      f.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (f.size() < 7 || f[5].empty() || f[5][0] != '/' || f[5] == "/") continue;
    if (!text::is_valid_utf8(f[0]) || !text::is_valid_utf8(f[5])) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Account& a) { return a.home == f[5]; }))
      continue;
    out.push_back(Account{std::string(f[0]), std::string(f[5])});
  }
  return out;
}

}  // namespace linux_host::system_files
