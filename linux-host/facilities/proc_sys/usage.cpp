#include "linux-host/facilities/proc_sys/usage.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::usage {

namespace {

// The kernel's tables are small; a mount table of many containers still
// fits well below this.
constexpr std::size_t kMaxTableBytes = 16 << 20;

std::expected<std::string, int> read_file(const char* path) {
  auto text = pelm_base::fs::read_file(path, kMaxTableBytes);
  if (!text) return std::unexpected(text.error().code());
  return std::move(*text);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next word of `rest` (what white space separates), taken off it; empty
// when there is none.
std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

// The decimal number that the next word of `rest` starts with.
std::optional<std::uint64_t> next_number(std::string_view& rest) {
  const std::string_view word = next_word(rest);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end == word.data()) return std::nullopt;
  return n;
}

std::string unescape_mount_field(std::string_view s) {
  return pelm_base::text::to_utf8_lossy(system_files::unescape_octal(s));
}

}  // namespace

KernelStat parse_kernel_stat(std::string_view text) {
  KernelStat out;
  for (std::string_view line : system_files::lines_of(text)) {
    if (line.starts_with("cpu ")) {
      // user nice system idle iowait irq softirq steal; a field that is not
      // there, and those after it, count 0.
      std::uint64_t v[8] = {};
      std::string_view rest = line.substr(4);
      for (std::uint64_t& field : v) {
        const auto n = next_number(rest);
        if (!n) break;
        field = *n;
      }
      const std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
      out.cpu = CpuTicks{busy, busy + v[3] + v[4]};
    } else if (line.starts_with("btime ")) {
      out.boot_seconds = std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
    }
  }
  return out;
}

std::expected<KernelStat, int> kernel_stat() {
  auto text = read_file("/proc/stat");
  if (!text) return std::unexpected(text.error());
  return parse_kernel_stat(*text);
}

std::expected<std::uint64_t, int> memory_in_use_bytes() {
  auto text = read_file("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  std::uint64_t total = 0, available = 0;
  for (std::string_view line : system_files::lines_of(*text)) {
    for (auto [key, value] : {std::pair{std::string_view("MemTotal:"), &total},
                              std::pair{std::string_view("MemAvailable:"), &available}}) {
      if (!line.starts_with(key)) continue;
      std::string_view rest = line.substr(key.size());
      *value = next_number(rest).value_or(0);
    }
  }
  return (total > available ? total - available : 0) * 1024;
}

std::expected<std::string, int> mount_table() { return read_file("/proc/self/mounts"); }

std::vector<MountLine> parse_mounts(std::string_view table) {
  std::vector<MountLine> out;
  for (std::string_view line : system_files::lines_of(table)) {
    std::string_view field[4];
    bool complete = true;
    for (std::string_view& f : field) {
      f = next_word(line);
      complete = complete && !f.empty();
    }
    if (!complete) continue;
    MountLine m;
    m.device = unescape_mount_field(field[0]);
    m.mount = unescape_mount_field(field[1]);
    m.fs = unescape_mount_field(field[2]);
    m.read_only = field[3] == "ro" || field[3].starts_with("ro,");
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<VolumeSize> volume_size(const std::string& mount) {
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  VolumeSize v;
  v.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * unit;
  v.used_bytes =
      st.f_bavail > st.f_blocks ? 0 : static_cast<std::uint64_t>(st.f_blocks - st.f_bavail) * unit;
  return v;
}

}  // namespace linux_host::usage
