// Host telemetry of the worker: the host sampler (processor load since the
// previous pass, memory in use, local volumes, boot time, process count), the
// process-CPU detector, and the sampling loop that feeds both to the worker
// link.
//
//   telemetry::HostSampler sampler;
//   auto first = sampler.sample();    // no sample yet: there is no previous reading
//   auto r = co_await telemetry::run(tx, 30000ms, detectors);   // until tx's receiver goes
//
// On this platform the readings come from linux-host's usage layer
// (/proc/stat: processor ticks and boot time; /proc/meminfo: memory in use,
// total less available; /proc/self/mounts with statvfs: local disk file
// systems) and its process list (the process entries of /proc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "linux-host/facilities/proc_sys/usage.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-rmm-proto/src/lib/telemetry.hpp"
#include "pelm-rmm/src/error/error.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"

namespace pelm_rmm::telemetry {

namespace json = pelm_base::json;
using pelm_base::async::Task;
using pelm_rmm_proto::TelemetryEvent;
using pelm_rmm_proto::TelemetrySample;
using pelm_rmm_proto::TelemetryVolume;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Monotonic = std::chrono::steady_clock::time_point;

// "2024-05-01T12:00:07.040Z": always three fraction digits (milliseconds,
// truncated).
std::string rfc3339(UtcTime t);

// One mounted file system as the mount list gives it.
struct MountEntry {
  std::string device;
  std::string mount;
  std::string fs;
  bool read_only = false;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};

// The size of a mounted file system; none when it cannot be read.
using VolumeSize = linux_host::usage::VolumeSize;
using StatFn = std::function<std::optional<VolumeSize>(const std::string& mount)>;
// statvfs: the blocks times the fragment size, used = total less available.
std::optional<VolumeSize> real_statvfs(const std::string& mount);
// How long one pass waits for a mount to answer.
inline constexpr std::chrono::milliseconds kStatDeadline{2000};

// `stat` on a helper thread, waited for at most `deadline`. A mount that did
// not answer in time is logged ("telemetry sample stalled") and left out of
// this and later passes until its helper returns; it never gets a second
// helper meanwhile, so hung mounts cannot pile up threads.
std::optional<VolumeSize> bounded_statvfs(const std::string& mount, const StatFn& stat,
                                          std::chrono::milliseconds deadline);
// Whether a mount is sized at all: a local disk file system on a /dev/
// device, read-only ones only at "/" (never a network or FUSE mount).
bool sized_mount(const MountEntry& e);
// The entries of a mount list text (/proc/self/mounts), the sized ones with
// their sizes from bounded_statvfs.
std::vector<MountEntry> read_mounts(std::string_view table, const StatFn& stat,
                                    std::chrono::milliseconds deadline);

// The volumes worth reporting, one per device, in ascending order of the
// device: local disk file systems on a /dev/ device with a size, read-only
// ones only at "/"; of several mounts of one device the one at "/" wins,
// else the first.
std::vector<TelemetryVolume> select_volumes(const std::vector<MountEntry>& mounts);

class HostSampler {
 public:
  // One pass: a sample, no sample (the first pass, or no processor ticks
  // since the previous one), or an error (always the platform case).
  std::expected<std::optional<TelemetrySample>, error::ReportError> sample();

  // The sample from a pass's readings (the CPU percentage is rounded to one
  // decimal, the uptime counted in whole seconds and never negative).
  static TelemetrySample finish_sample(std::vector<TelemetryVolume> volumes,
                                       std::uint64_t memory_used_bytes, UtcTime boot,
                                       std::uint32_t process_count, UtcTime taken_at,
                                       double cpu_percent);
  // The CPU percentage from the previous and the current tick pair; none
  // when no ticks passed. Stores the current pair.
  std::optional<double> cpu_percent(std::uint64_t busy, std::uint64_t total);

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prev_;
};

namespace detect {

// Raises a "process_cpu" event for a process that has stayed at or above a
// threshold (percent of one core) for the hold time, then stays quiet about
// it for the cooldown.
class ProcessCpu {
 public:
  // core_fraction bounded to 0.05..64 (× 100 for the threshold), hold at
  // least one second.
  ProcessCpu(double core_fraction, std::uint64_t seconds, std::uint64_t cooldown_seconds);
  explicit ProcessCpu(const pelm_rmm_proto::ProcessCpuDetector& settings)
      : ProcessCpu(settings.core_fraction, settings.seconds, settings.cooldown_seconds) {}

  std::vector<TelemetryEvent> observe(const pmon::ProcessSnapshot& snapshot, Monotonic now);
  // Forgets which processes were over the threshold; the cooldowns stay.
  void clear_holds() { hold_.clear(); }

  double threshold() const { return threshold_; }
  std::chrono::seconds hold() const { return hold_time_; }

 private:
  double threshold_;
  std::chrono::seconds hold_time_;
  std::chrono::seconds cooldown_;
  std::unordered_map<std::uint32_t, Monotonic> hold_;
  std::unordered_map<std::uint32_t, Monotonic> cooldown_until_;
};

}  // namespace detect

// One item of the sampling loop's output.
using Output = std::variant<TelemetrySample, TelemetryEvent>;
inline constexpr std::size_t kOutputQueue = 16;

// The blocking work of the loop, replaceable in tests.
struct Probes {
  // A host sample pass (on the blocking pool).
  std::function<std::expected<std::optional<TelemetrySample>, error::ReportError>(HostSampler&)>
      sample;
  // A process scan with the CPU sampler (on the blocking pool).
  std::function<std::expected<pmon::ProcessSnapshot, error::ReportError>(pmon::CpuSampler&,
                                                                         std::chrono::nanoseconds)>
      scan;
  // The number of online processors (none: unknown).
  std::function<std::optional<unsigned>()> cpus;
  static Probes real();
};

// The busy gate in percent of the whole host: 80 % of one processor's share.
double busy_gate(std::optional<unsigned> cpus);

// Samples every `interval` (at least 100 ms) and, while the host is busy and
// the detector enabled, scans the processes every 10 s for the detector.
// Ends without an error when the output's receiver is gone; with one when a
// sample or a blocking job fails.
Task<std::expected<void, std::string>> run(pelm_base::async::Sender<Output> out,
                                           std::chrono::milliseconds interval,
                                           pelm_rmm_proto::TelemetryDetectors detectors,
                                           Probes probes = Probes::real());

}  // namespace pelm_rmm::telemetry
