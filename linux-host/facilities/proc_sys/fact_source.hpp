// Stand-in for the kernel variables, hardware registry and link addresses
// that machine facts are read from.
//
// The interface keeps the platform's names (sysctl names, registry keys) so
// that the collection above it stays the platform's algorithm; the Linux
// source answers them from /etc/os-release, /proc, /sys and getifaddrs, all
// read under a root prefix so that tests can lay out a fixture tree:
//
//   kern.osproductversion   VERSION_ID of etc/os-release (or usr/lib/os-release)
//   kern.osversion          BUILD_ID of os-release, else proc/sys/kernel/osrelease
//   hw.machine              proc/sys/kernel/arch (uname's machine on the real root)
//   hw.model                sys/class/dmi/id/product_name
//   machdep.cpu.brand_string  the first "model name" of proc/cpuinfo
//   hw.physicalcpu          distinct (physical id, core id) pairs of proc/cpuinfo
//   hw.logicalcpu           "processor" entries of proc/cpuinfo
//   kern.hv_vmm_present     1 when proc/cpuinfo's flags hold "hypervisor", else 0
//   hw.memsize              MemTotal of proc/meminfo, in bytes
//   product name            sys/class/dmi/id/product_family
//   IOPlatformSerialNumber  sys/class/dmi/id/product_serial
//   IOPlatformUUID          sys/class/dmi/id/product_uuid
//   first disk's serial     device/serial of the first real disk in sys/block
//   host name               gethostname on the real root, else proc/sys/kernel/hostname
//   link addresses          getifaddrs, AF_PACKET entries
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::facts {

// One link-level address of a network interface.
struct LinkAddress {
  std::string interface_name;
  bool ethernet = false;  // the link type is Ethernet
  std::vector<std::uint8_t> address;
};

class FactSource {
 public:
  virtual ~FactSource() = default;
  // The raw bytes of a text variable (trailing zero bytes may be present);
  // empty when it cannot be read.
  virtual std::string sysctl_bytes(std::string_view name) = 0;
  // A 32-bit integer variable, or the errno of the failure.
  virtual std::expected<std::int32_t, int> sysctl_int(std::string_view name) = 0;
  // A 64-bit integer variable (hw.memsize), or nothing.
  virtual std::optional<std::uint64_t> sysctl_u64(std::string_view name) = 0;
  // The host name's bytes up to the first zero byte, or nothing when it
  // cannot be read.
  virtual std::optional<std::string> hostname_bytes() = 0;
  // The product name data bytes, or nothing when there is no such entry.
  virtual std::optional<std::string> product_name_bytes() = 0;
  // A string property of the platform expert, or nothing when the entry or
  // the property is missing or not a string.
  virtual std::optional<std::string> platform_expert_property(std::string_view key) = 0;
  // The first disk's serial number, or nothing.
  virtual std::optional<std::string> first_disk_serial() = 0;
  // Every link-level address, or nothing when the interface list fails.
  virtual std::optional<std::vector<LinkAddress>> link_addresses() = 0;
};

class LinuxFactSource : public FactSource {
 public:
  // `root` is the prefix every file is read under; "/" is the real machine.
  explicit LinuxFactSource(std::filesystem::path root = "/");

  std::string sysctl_bytes(std::string_view name) override;
  std::expected<std::int32_t, int> sysctl_int(std::string_view name) override;
  std::optional<std::uint64_t> sysctl_u64(std::string_view name) override;
  std::optional<std::string> hostname_bytes() override;
  std::optional<std::string> product_name_bytes() override;
  std::optional<std::string> platform_expert_property(std::string_view key) override;
  std::optional<std::string> first_disk_serial() override;
  std::optional<std::vector<LinkAddress>> link_addresses() override;

 private:
  std::optional<std::string> read(std::string_view relative) const;
  std::optional<std::string> os_release(std::string_view key) const;
  bool real_root() const;

  std::filesystem::path root_;
};

// The computer's display name: PRETTY_HOSTNAME of the machine-info file
// (systemd's), unquoted; empty when the file or the key is missing.
std::string computer_name();
std::string computer_name(const std::filesystem::path& machine_info);

// The value of KEY in an os-release or machine-info text (KEY=value lines,
// values optionally in single or double quotes with backslash escapes in
// double quotes), or nothing.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

}  // namespace linux_host::facts
