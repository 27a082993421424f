#include "linux-host/facilities/proc_sys/fact_source.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::facts {

namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The file reader itself, not the hardware layer's small-file reader: that
// one's unit would bring the whole hardware host into every module that
// reads a fact.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = pelm_base::fs::read_file(path, 4 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One processor block of /proc/cpuinfo as key/value pairs.
using CpuBlock = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<CpuBlock> parse_cpuinfo(std::string_view text) {
  std::vector<CpuBlock> blocks(1);
  for (const std::string_view line : split_lines(text)) {
    if (trim_ascii(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    blocks.back().emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                               std::string(trim_ascii(line.substr(colon + 1))));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

const std::string* block_value(const CpuBlock& block, std::string_view key) {
  for (const auto& [k, v] : block) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool is_virtual_disk(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"loop", "ram", "zram", "dm-", "md",
                                                   "sr",   "fd",  "nbd",  "zd"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [name](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string_view full : split_lines(text)) {
    const std::string_view line = trim_ascii(full);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii(line.substr(0, eq)) != key) continue;
    std::string_view raw = trim_ascii(line.substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else {
      value = std::string(raw);
    }
    found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

LinuxFactSource::LinuxFactSource(std::filesystem::path root) : root_(std::move(root)) {}

bool LinuxFactSource::real_root() const { return root_ == "/"; }

std::optional<std::string> LinuxFactSource::read(std::string_view relative) const {
  return read_file(root_ / relative);
}

std::optional<std::string> LinuxFactSource::os_release(std::string_view key) const {
  auto text = read("etc/os-release");
  if (!text) text = read("usr/lib/os-release");
  if (!text) return std::nullopt;
  return env_file_value(*text, key);
}

std::string LinuxFactSource::sysctl_bytes(std::string_view name) {
  if (name == "kern.osproductversion") return os_release("VERSION_ID").value_or("");
  if (name == "kern.osversion") {
    if (auto build = os_release("BUILD_ID"); build && !build->empty()) return *build;
    return read("proc/sys/kernel/osrelease").value_or("");
  }
  if (name == "hw.machine") {
    if (auto arch = read("proc/sys/kernel/arch")) return *arch;
    struct utsname u {};
    if (real_root() && ::uname(&u) == 0) return u.machine;
    return "";
  }
  if (name == "hw.model") return read("sys/class/dmi/id/product_name").value_or("");
  if (name == "machdep.cpu.brand_string") {
    const auto text = read("proc/cpuinfo");
    if (!text) return "";
    for (const CpuBlock& block : parse_cpuinfo(*text)) {
      if (const std::string* model = block_value(block, "model name")) return *model;
    }
    return "";
  }
  return "";
}

std::expected<std::int32_t, int> LinuxFactSource::sysctl_int(std::string_view name) {
  const auto text = read("proc/cpuinfo");
  if (!text) return std::unexpected(ENOENT);
  const std::vector<CpuBlock> blocks = parse_cpuinfo(*text);
  if (name == "hw.logicalcpu") {
    const auto n = std::count_if(blocks.begin(), blocks.end(), [](const CpuBlock& b) {
      return block_value(b, "processor") != nullptr;
    });
    if (n == 0) return std::unexpected(ENOENT);
    return static_cast<std::int32_t>(n);
  }
  if (name == "hw.physicalcpu") {
    std::set<std::pair<std::string, std::string>> cores;
    for (const CpuBlock& b : blocks) {
      const std::string* core = block_value(b, "core id");
      if (core == nullptr) continue;
      const std::string* package = block_value(b, "physical id");
      cores.emplace(package != nullptr ? *package : "0", *core);
    }
    if (cores.empty()) return std::unexpected(ENOENT);
    return static_cast<std::int32_t>(cores.size());
  }
  if (name == "kern.hv_vmm_present") {
    for (const CpuBlock& b : blocks) {
      const std::string* flags = block_value(b, "flags");
      if (flags == nullptr) continue;
      std::istringstream words(*flags);
      std::string word;
      while (words >> word) {
        if (word == "hypervisor") return 1;
      }
    }
    return 0;
  }
  return std::unexpected(ENOENT);
}

std::optional<std::uint64_t> LinuxFactSource::sysctl_u64(std::string_view name) {
  if (name != "hw.memsize") return std::nullopt;
  const auto text = read("proc/meminfo");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    const std::string_view rest = trim_ascii(std::string_view(line).substr(9));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    if (trim_ascii(std::string_view(end, rest.data() + rest.size() - end)) != "kB") {
      return std::nullopt;
    }
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxFactSource::hostname_bytes() {
  if (real_root()) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf, ::strnlen(buf, sizeof buf));
  }
  auto text = read("proc/sys/kernel/hostname");
  if (!text) return std::nullopt;
  if (const auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  return text;
}

std::optional<std::string> LinuxFactSource::product_name_bytes() {
  return read("sys/class/dmi/id/product_family");
}

std::optional<std::string> LinuxFactSource::platform_expert_property(std::string_view key) {
  if (key == "IOPlatformSerialNumber") return read("sys/class/dmi/id/product_serial");
  if (key == "IOPlatformUUID") return read("sys/class/dmi/id/product_uuid");
  return std::nullopt;
}

std::optional<std::string> LinuxFactSource::first_disk_serial() {
  std::error_code ec;
  std::vector<std::string> disks;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_virtual_disk(name)) disks.push_back(name);
  }
  if (ec || disks.empty()) return std::nullopt;
  std::sort(disks.begin(), disks.end());
  return read_file(root_ / "sys/block" / disks.front() / "device/serial");
}

std::optional<std::vector<LinkAddress>> LinuxFactSource::link_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<LinkAddress> out;
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    LinkAddress link;
    link.interface_name = it->ifa_name != nullptr ? it->ifa_name : "";
    link.ethernet = ll->sll_hatype == ARPHRD_ETHER;
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    link.address.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(link));
  }
  ::freeifaddrs(list);
  return out;
}

std::string computer_name() {
  return computer_name(pelm_base::paths::system(pelm_base::paths::kMachineInfo));
}

std::string computer_name(const std::filesystem::path& machine_info) {
  const auto text = read_file(machine_info);
  if (!text) return "";
  return env_file_value(*text, "PRETTY_HOSTNAME").value_or("");
}

}  // namespace linux_host::facts
