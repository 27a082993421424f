// The Linux sources of the machine facts:
//
//   kernel variables   kern.boottime <- btime of proc/stat; the processor's
//                      brand, core counts and memory size as the facts
//                      stand-in reads them; hw.l2cachesize / hw.l3cachesize
//                      <- cpu0's cache/index*; hw.cpufrequency <- cpu0's
//                      cpufreq/cpuinfo_max_freq (kHz)
//   system version     NAME, VERSION_ID and BUILD_ID of etc/os-release (or
//                      usr/lib/os-release); without BUILD_ID the kernel release
//   displays           connected class/drm connectors: the first mode, the
//                      EDID serial, eDP/LVDS/DSI panels as built in; pixels
//                      and points are the same here
//   audio              proc/asound/cards; USB cards by their usbid file
//   mounts             proc/self/mountinfo without bind mounts of folders,
//                      sizes by statvfs for /dev sources (never for network
//                      mounts, which may hang)
//   interfaces         getifaddrs; the link entries (AF_PACKET) carry the
//                      hardware address and the kernel's 32-bit counters,
//                      the type and speed come from class/net
//   printers           etc/cups/printers.conf
//   machine id         etc/machine-id (or var/lib/dbus/machine-id)
#include "linux-host/facilities/proc_sys/host.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <ranges>
#include <system_error>

#include "linux-host/facilities/proc_sys/fact_source.hpp"
#include "linux-host/facilities/proc_sys/system_files.hpp"
#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::hardware {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& p) { return read_text_file(p); }

std::string_view trim(std::string_view s) { return pelm_base::text::trim_ascii_whitespace(s); }

using system_files::lines_of;
using system_files::unescape_octal;

std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> attr_u64(const fs::path& p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  return to_u64(trim(*t));
}

// "1280K", "32M" -> bytes.
std::optional<std::uint64_t> cache_size(std::string_view s) {
  s = trim(s);
  std::uint64_t scale = 1;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'M')) {
    scale = s.back() == 'K' ? 1024 : 1024 * 1024;
    s.remove_suffix(1);
  }
  auto v = to_u64(s);
  if (!v) return std::nullopt;
  return *v * scale;
}

std::vector<fs::path> sorted_children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The folder of its file system that a mount of the volume itself shows at
// its mount point: "/", and for btrfs the path of the subvolume it mounts
// (its "subvol=" option), since btrfs gives a subvolume's root as that path
// from the top of the file system. None for a btrfs mount that does not
// name its subvolume (kernels before 4.2): which it is can't be told.
std::optional<std::string> volume_root(std::string_view fstype, std::string_view super_options) {
  if (fstype != "btrfs") return "/";
  for (auto option : std::views::split(super_options, ',')) {
    const std::string_view o(option.begin(), option.end());
    if (o.starts_with("subvol=")) return unescape_octal(o.substr(7));
  }
  return std::nullopt;
}

InterfaceAddress address_of(const sockaddr* sa) {
  InterfaceAddress a;
  if (sa->sa_family == AF_INET) {
    a.family = InterfaceAddress::Family::Inet;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    a.family = InterfaceAddress::Family::Inet6;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
  }
  return a;
}

}  // namespace

std::optional<std::string> read_text_file(const fs::path& path, std::size_t limit) {
  const pelm_base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = pelm_base::fs::read_descriptor(fd.get(), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

int SysctlTable::by_name(std::string_view name, void* buffer, std::size_t* length) const {
  if (auto e = errors_.find(name); e != errors_.end()) return e->second;
  const auto it = values_.find(name);
  if (it == values_.end()) return ENOENT;
  if (buffer == nullptr) {
    *length = it->second.size();
    return 0;
  }
  if (*length < it->second.size()) return ENOMEM;
  std::memcpy(buffer, it->second.data(), it->second.size());
  *length = it->second.size();
  return 0;
}

Registry LinuxHost::registry() const { return read_linux_registry(root_); }

SysctlTable LinuxHost::sysctl() const {
  SysctlTable t;
  if (auto stat = read_text(root_ / "proc/stat")) {
    for (auto line : lines_of(*stat)) {
      if (line.rfind("btime ", 0) != 0) continue;
      if (auto secs = to_u64(trim(line.substr(6)))) {
        struct {
          std::int64_t sec;
          std::int64_t usec;
        } tv{static_cast<std::int64_t>(*secs), 0};
        t.set_value("kern.boottime", tv);
      }
    }
  }
  // The facts stand-in reads through iostreams, which may throw on a read
  // error; a variable it cannot give is simply not there.
  try {
    facts::LinuxFactSource facts(root_);
    if (std::string brand = facts.sysctl_bytes("machdep.cpu.brand_string"); !brand.empty()) {
      if (brand.back() != '\0') brand.push_back('\0');
      t.set("machdep.cpu.brand_string", brand);
    }
    for (const char* name : {"hw.physicalcpu", "hw.logicalcpu"}) {
      if (auto v = facts.sysctl_int(name)) t.set_value(name, *v);
    }
    if (auto v = facts.sysctl_u64("hw.memsize")) t.set_value("hw.memsize", *v);
  } catch (const std::exception&) {
  }
  const fs::path cpu0 = root_ / "sys/devices/system/cpu/cpu0";
  for (const auto& idx : sorted_children(cpu0 / "cache")) {
    const auto level = read_text(idx / "level");
    const auto type = read_text(idx / "type");
    const auto size = read_text(idx / "size");
    if (!level || !size || (type && trim(*type) == "Instruction")) continue;
    const auto bytes = cache_size(*size);
    if (!bytes) continue;
    if (trim(*level) == "2") t.set_value("hw.l2cachesize", *bytes);
    if (trim(*level) == "3") t.set_value("hw.l3cachesize", *bytes);
  }
  if (auto khz = attr_u64(cpu0 / "cpufreq/cpuinfo_max_freq")) {
    t.set_value("hw.cpufrequency", static_cast<std::uint64_t>(*khz * 1000));
  }
  return t;
}

std::optional<SystemVersion> LinuxHost::system_version() const {
  auto text = read_text(root_ / "etc/os-release");
  if (!text) text = read_text(root_ / "usr/lib/os-release");
  if (!text) return std::nullopt;
  SystemVersion v;
  v.product_name = facts::env_file_value(*text, "NAME");
  v.product_version = facts::env_file_value(*text, "VERSION_ID");
  v.product_build_version = facts::env_file_value(*text, "BUILD_ID");
  if (!v.product_build_version) {
    if (auto rel = read_text(root_ / "proc/sys/kernel/osrelease")) {
      if (auto r = trim(*rel); !r.empty()) v.product_build_version = std::string(r);
    }
  }
  return v;
}

DisplayList LinuxHost::displays() const {
  DisplayList list;
  std::uint32_t ordinal = 0;
  for (const auto& p : sorted_children(root_ / "sys/class/drm")) {
    const std::string name = p.filename().string();
    const std::size_t dash = name.find('-');
    if (name.rfind("card", 0) != 0 || dash == std::string::npos) continue;
    ++ordinal;
    const auto status = read_text(p / "status");
    if (!status || trim(*status) != "connected") continue;
    Display d;
    d.id = static_cast<std::uint32_t>(attr_u64(p / "connector_id").value_or(ordinal));
    if (auto modes = read_text(p / "modes")) {
      const std::string_view first = trim(lines_of(*modes).empty() ? "" : lines_of(*modes)[0]);
      const std::size_t x = first.find('x');
      if (x != std::string_view::npos) {
        std::string_view h = first.substr(x + 1);
        h = h.substr(0, std::min(h.find_first_not_of("0123456789"), h.size()));
        const auto w = to_u64(first.substr(0, x));
        const auto hv = to_u64(h);
        if (w && hv) {
          d.points_wide = *w;
          d.points_high = *hv;
          d.mode_pixels = std::pair<std::size_t, std::size_t>(*w, *hv);
        }
      }
    }
    if (auto edid = read_text(p / "edid"); edid && edid->size() >= 16) {
      const auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t((*edid)[i])); };
      d.serial = b(12) | (b(13) << 8) | (b(14) << 16) | (b(15) << 24);
    }
    const std::string connector = name.substr(dash + 1);
    d.builtin = connector.rfind("eDP", 0) == 0 || connector.rfind("LVDS", 0) == 0 ||
                connector.rfind("DSI", 0) == 0;
    list.displays.push_back(d);
  }
  return list;
}

AudioFacts LinuxHost::audio() const {
  AudioFacts facts;
  const auto cards = read_text(root_ / "proc/asound/cards");
  if (!cards) return facts;
  // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH"
  for (auto line : lines_of(*cards)) {
    const std::size_t bracket = line.find('[');
    const std::string_view num = trim(line.substr(0, bracket));
    const auto index = to_u64(num);
    if (bracket == std::string_view::npos || !index) continue;
    AudioDevice d;
    d.id = static_cast<std::uint32_t>(*index + 1);
    const std::size_t dash = line.find(" - ");
    if (dash != std::string_view::npos) {
      if (auto n = trim(line.substr(dash + 3)); !n.empty()) d.name = std::string(n);
    }
    std::error_code ec;
    const bool usb =
        fs::exists(root_ / "proc/asound" / ("card" + std::to_string(*index)) / "usbid", ec);
    d.transport = usb ? four_cc("usb ") : four_cc("bltn");
    facts.devices.push_back(std::move(d));
  }
  return facts;
}

std::vector<MountRecord> parse_mountinfo(std::string_view text) {
  std::vector<MountRecord> out;
  for (auto line : lines_of(text)) {
    const auto w = words(line);
    // id parent major:minor root mount-point options [optional...] - type source super
    const auto sep = std::find(w.begin(), w.end(), std::string_view("-"));
    if (w.size() < 6 || sep == w.end() || std::distance(sep, w.end()) < 3) continue;
    MountRecord m;
    m.fstype = unescape_octal(*(sep + 1));
    // A bind mount of a folder inside a file system (containers, chroots,
    // systemd's BindPaths) is another view of a volume mounted elsewhere,
    // no volume of its own: were it listed, it would stand for its device
    // in place of that device's mount.
    const std::string_view super_options = std::distance(sep, w.end()) > 3 ? *(sep + 3) : "";
    const auto root = volume_root(m.fstype, super_options);
    if (root && unescape_octal(w[3]) != *root) continue;
    m.on = unescape_octal(w[4]);
    m.from = unescape_octal(*(sep + 2));
    const std::string_view options = w[5];
    if (options == "ro" || options.rfind("ro,", 0) == 0) m.flags |= kMountReadOnly;
    if (m.fstype == "ext3" || m.fstype == "ext4" || m.fstype == "xfs" || m.fstype == "jfs") {
      m.flags |= kMountJournaled;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<MountRecord>> LinuxHost::mounts() const {
  const auto text = read_text(root_ / "proc/self/mountinfo");
  if (!text) return std::nullopt;
  auto list = parse_mountinfo(*text);
  if (real_root()) {
    for (auto& m : list) {
      if (m.from.rfind("/dev/", 0) != 0) continue;
      struct statvfs s {};
      if (::statvfs(m.on.c_str(), &s) != 0) continue;
      m.bsize = s.f_frsize;
      m.blocks = s.f_blocks;
      m.bavail = s.f_bavail;
    }
  }
  return list;
}

std::expected<std::vector<InterfaceEntry>, int> LinuxHost::interfaces() const {
  std::vector<InterfaceEntry> out;
  if (!real_root()) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno);
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    InterfaceEntry e;
    if (ifa->ifa_name != nullptr) e.name = std::string(ifa->ifa_name);
    e.flags = ifa->ifa_flags;
    if (ifa->ifa_addr == nullptr) {
      out.push_back(std::move(e));
      continue;
    }
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      e.kind = InterfaceEntry::Kind::Ip;
      e.address = address_of(ifa->ifa_addr);
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == family) {
        e.netmask = address_of(ifa->ifa_netmask);
      }
      if (family == AF_INET && (ifa->ifa_flags & IFF_BROADCAST) != 0 &&
          ifa->ifa_broadaddr != nullptr && ifa->ifa_broadaddr->sa_family == AF_INET) {
        e.broadcast = address_of(ifa->ifa_broadaddr);
      }
    } else if (family == AF_PACKET) {
      e.kind = InterfaceEntry::Kind::Link;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      e.link_address.assign(ll->sll_addr, ll->sll_addr + n);
      if (ifa->ifa_data != nullptr && e.name) {
        const auto* stats = static_cast<const rtnl_link_stats*>(ifa->ifa_data);
        LinkData d;
        d.ibytes = stats->rx_bytes;
        d.obytes = stats->tx_bytes;
        const fs::path net = root_ / "sys/class/net" / *e.name;
        const auto type = attr_u64(net / "type");
        std::error_code ec;
        if (type == 1u) {
          d.type = fs::exists(net / "wireless", ec) || fs::exists(net / "phy80211", ec) ? 71 : 6;
        } else {
          d.type = type == 772u ? 24 : 1;
        }
        // "speed" is in Mb/s; reading it fails while the link is down.
        if (auto text = read_text(net / "speed")) {
          if (auto mbps = to_u64(trim(*text))) d.baudrate = *mbps * 1000000;
        }
        e.link_data = d;
      }
    } else {
      e.kind = InterfaceEntry::Kind::Other;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> LinuxHost::resolver_config() const {
  return read_text(root_ / "etc/resolv.conf");
}

std::vector<PrintDestination> parse_printers_conf(std::string_view text) {
  std::vector<PrintDestination> out;
  PrintDestination* current = nullptr;
  for (auto raw : lines_of(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '<') {
      const std::string_view inner = line.substr(1, line.find('>') - 1);
      if (inner.rfind("/", 0) == 0) {
        current = nullptr;
        continue;
      }
      const std::size_t sp = inner.find(' ');
      const std::string_view tag = inner.substr(0, sp);
      if ((tag == "Printer" || tag == "DefaultPrinter") && sp != std::string_view::npos) {
        PrintDestination d;
        d.name = std::string(trim(inner.substr(sp + 1)));
        d.is_default = tag == "DefaultPrinter";
        out.push_back(std::move(d));
        current = &out.back();
      }
      continue;
    }
    if (current == nullptr) continue;
    const std::size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
    if (key == "MakeModel") current->options.emplace_back("printer-make-and-model", value);
    if (key == "DeviceURI") current->options.emplace_back("device-uri", value);
    if (key == "Info") current->options.emplace_back("printer-info", value);
    if (key == "State") {
      const char* code = value == "Idle" ? "3" : value == "Processing" ? "4" : "5";
      if (value == "Idle" || value == "Processing" || value == "Stopped") {
        current->options.emplace_back("printer-state", code);
      }
    }
  }
  return out;
}

std::optional<std::vector<PrintDestination>> LinuxHost::print_destinations() const {
  const auto text = read_text(root_ / "etc/cups/printers.conf");
  if (!text) return std::vector<PrintDestination>{};
  return parse_printers_conf(*text);
}

std::optional<std::string> LinuxHost::machine_id() const {
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    const auto text = read_text(root_ / file);
    if (!text) continue;
    const std::string_view id = trim(*text);
    // 32 lowercase hexadecimal digits, not all zero ("uninitialized" on a
    // first boot is no identity).
    const bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (hex && id.find_first_not_of('0') != std::string_view::npos) return std::string(id);
  }
  return std::nullopt;
}

std::int64_t LinuxHost::now_seconds() const {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace linux_host::hardware
