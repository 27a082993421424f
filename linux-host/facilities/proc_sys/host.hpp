// Stand-ins for the machine facts the hardware and system reports read: the
// registry, kernel variables by name, the active displays, the audio
// devices, the mounted file systems, the interface address list, the print
// destinations, the system version and the resolver file.
//
// `Host` hands out one fresh snapshot per call; `LinuxHost(root)` reads them
// from /proc, /sys and /etc under `root` ("/" is the real machine), and a
// test derives from it to replace what a directory tree cannot hold.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux-host/facilities/proc_sys/registry.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::hardware {

// Kernel variables by name, with the length protocol of a by-name read:
// a null buffer asks for the length; a buffer shorter than the value fails
// with ENOMEM; the call fails with an errno for an unknown name.
class SysctlTable {
 public:
  void set(std::string name, std::string bytes) { values_[std::move(name)] = std::move(bytes); }
  void set_error(std::string name, int errnum) { errors_[std::move(name)] = errnum; }
  template <class T>
  void set_value(std::string name, const T& v) {
    set(std::move(name), std::string(reinterpret_cast<const char*>(&v), sizeof v));
  }
  // 0 on success, else the errno.
  int by_name(std::string_view name, void* buffer, std::size_t* length) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, int, std::less<>> errors_;
};

// One active display.
struct Display {
  std::uint32_t id = 0;
  std::size_t points_wide = 0;
  std::size_t points_high = 0;
  // The current mode's pixel size; none when the display has no mode.
  std::optional<std::pair<std::size_t, std::size_t>> mode_pixels;
  std::uint32_t serial = 0;
  bool builtin = false;
};
struct DisplayList {
  int error = 0;  // non-zero: the list could not be read
  std::vector<Display> displays;
};

// One audio device as the audio system describes it.
struct AudioDevice {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> transport;  // four-character code; none: the read fails
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  // Channels per stream buffer of each scope; none: the configuration can't be read.
  std::optional<std::vector<std::uint32_t>> input_buffers;
  std::optional<std::vector<std::uint32_t>> output_buffers;
};
struct AudioFacts {
  bool list_ok = true;  // false: the device list can't be read
  std::vector<AudioDevice> devices;
  std::uint32_t default_input = 0;  // 0: none
  std::uint32_t default_output = 0;
};
constexpr std::uint32_t four_cc(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// One mounted file system, as the mount-table call gives it.
struct MountRecord {
  std::string from;  // the mount source, e.g. /dev/sda1
  std::string on;    // the mount point
  std::string fstype;
  std::uint64_t bsize = 0;   // the unit of blocks and bavail
  std::uint64_t blocks = 0;  // total
  std::uint64_t bavail = 0;  // available to unprivileged users
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t kMountReadOnly = 0x1;
inline constexpr std::uint32_t kMountJournaled = 0x800000;

// One entry of the interface address list.
struct InterfaceAddress {
  enum class Family : std::uint8_t { Inet, Inet6, Other };
  Family family = Family::Other;
  std::array<std::uint8_t, 16> bytes{};  // 4 used for Inet
};
struct LinkData {
  std::uint8_t type = 0;  // 6 Ethernet, 71 IEEE 802.11, 24 loopback, 1 other
  std::uint32_t ibytes = 0;
  std::uint32_t obytes = 0;
  std::uint64_t baudrate = 0;  // bits per second, 0 when unknown
};
struct InterfaceEntry {
  std::optional<std::string> name;  // raw bytes
  std::uint32_t flags = 0;          // IFF_* of the interface
  enum class Kind : std::uint8_t { NoAddress, Ip, Link, Other };
  Kind kind = Kind::NoAddress;
  std::optional<InterfaceAddress> address;    // Ip entries
  std::optional<InterfaceAddress> netmask;    // Ip entries
  std::optional<InterfaceAddress> broadcast;  // Ip entries
  std::vector<std::uint8_t> link_address;     // Link entries
  std::optional<LinkData> link_data;          // Link entries
};
inline constexpr std::uint32_t kInterfaceLoopback = 0x8;
inline constexpr std::uint32_t kInterfaceRunning = 0x40;

// One print destination with its options.
struct PrintDestination {
  std::optional<std::string> name;  // raw bytes
  bool is_default = false;
  std::vector<std::pair<std::string, std::string>> options;
};

// The system version entries (name, version, build), each optional.
struct SystemVersion {
  std::optional<std::string> product_name;
  std::optional<std::string> product_version;
  std::optional<std::string> product_build_version;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Registry registry() const = 0;
  virtual SysctlTable sysctl() const = 0;
  // None when the version file can't be read.
  virtual std::optional<SystemVersion> system_version() const = 0;
  virtual DisplayList displays() const = 0;
  virtual AudioFacts audio() const = 0;
  // None when the mount table can't be read.
  virtual std::optional<std::vector<MountRecord>> mounts() const = 0;
  // The errno when the list can't be read.
  virtual std::expected<std::vector<InterfaceEntry>, int> interfaces() const = 0;
  // The resolver configuration's bytes, none when it can't be read.
  virtual std::optional<std::string> resolver_config() const = 0;
  // None when the printing system can't list its destinations.
  virtual std::optional<std::vector<PrintDestination>> print_destinations() const = 0;
  // The wall clock, seconds since the Unix epoch.
  virtual std::int64_t now_seconds() const = 0;
  // The installation's machine identity (32 lowercase hexadecimal digits),
  // none when it has none.
  virtual std::optional<std::string> machine_id() const { return std::nullopt; }
};

class LinuxHost : public Host {
 public:
  explicit LinuxHost(std::filesystem::path root = "/") : root_(std::move(root)) {}

  Registry registry() const override;
  SysctlTable sysctl() const override;
  std::optional<SystemVersion> system_version() const override;
  DisplayList displays() const override;
  AudioFacts audio() const override;
  std::optional<std::vector<MountRecord>> mounts() const override;
  std::expected<std::vector<InterfaceEntry>, int> interfaces() const override;
  std::optional<std::string> resolver_config() const override;
  std::optional<std::vector<PrintDestination>> print_destinations() const override;
  std::int64_t now_seconds() const override;
  std::optional<std::string> machine_id() const override;

  const std::filesystem::path& root() const { return root_; }

 private:
  bool real_root() const { return root_ == "/"; }
  std::filesystem::path root_;
};

// The bytes of a small file (a sysfs attribute, a /proc table, a config
// file): none when it cannot be opened or read, when it is not a regular
// file, or past `limit` bytes. Never blocks on a FIFO and never throws.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t limit = 4 << 20);

// The print destinations of a CUPS printers.conf text.
std::vector<PrintDestination> parse_printers_conf(std::string_view text);
// The mounts of a mountinfo text (sizes left 0), without the bind mounts of
// a folder inside a file system.
std::vector<MountRecord> parse_mountinfo(std::string_view text);

}  // namespace linux_host::hardware
