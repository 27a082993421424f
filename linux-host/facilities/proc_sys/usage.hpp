// What the machine is using as the kernel reports it: the processor's
// ticks and the boot time of /proc/stat, the memory in use of
// /proc/meminfo, the mounted file systems of /proc/self/mounts and a file
// system's size (statvfs). Errors are errno values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::usage {

// The "cpu " line of /proc/stat: busy is user, nice, system, irq, softirq
// and steal; total adds idle and iowait.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
struct KernelStat {
  std::optional<CpuTicks> cpu;
  std::optional<std::int64_t> boot_seconds;  // btime
};
std::expected<KernelStat, int> kernel_stat();
KernelStat parse_kernel_stat(std::string_view text);

// MemTotal less MemAvailable (none when it has more), in bytes.
std::expected<std::uint64_t, int> memory_in_use_bytes();

// One line of the mount list: the octal escapes ("\040") undone, bytes that
// are not UTF-8 replaced.
struct MountLine {
  std::string device;
  std::string mount;
  std::string fs;
  bool read_only = false;  // the first option is "ro"
};
// The text of /proc/self/mounts.
std::expected<std::string, int> mount_table();
// The lines of a mount list text; lines with fewer than four fields are
// passed over.
std::vector<MountLine> parse_mounts(std::string_view table);

// A mounted file system's size: the blocks times the fragment size, used
// being the total less what is available. Nothing when statvfs fails. A
// file system that does not answer blocks the caller.
struct VolumeSize {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};
std::optional<VolumeSize> volume_size(const std::string& mount);

}  // namespace linux_host::usage
