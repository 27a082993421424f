#include "pelm-rmm/src/telemetry/telemetry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "linux-host/facilities/proc_sys/processes.hpp"
#include "linux-host/facilities/proc_sys/usage.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_rmm::telemetry {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "pelm_rmm::telemetry";
constexpr std::chrono::seconds kScanPeriod{10};

bool local_disk_type(std::string_view fs) {
  static constexpr std::string_view kTypes[] = {"ext2",  "ext3", "ext4",    "xfs",   "btrfs",
                                                "f2fs",  "vfat", "msdos",   "exfat", "ntfs",
                                                "ntfs3", "hfs",  "hfsplus", "apfs"};
  return std::find(std::begin(kTypes), std::end(kTypes), fs) != std::end(kTypes);
}

std::expected<std::uint32_t, std::string> count_processes() {
  auto pids = linux_host::processes::pids();
  if (!pids) return std::unexpected(pelm_base::error::os_error_text(pids.error()));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pids->size(), 0xffffffffu));
}

// All volumes of one APFS container share the container's key: disk3s1s1
// and disk3s5 are both disk3.
std::string device_key(std::string key, std::string_view fs) {
  if (fs != "apfs") return key;
  for (;;) {
    const auto s = key.rfind('s');
    if (s == std::string::npos || s == 0) return key;
    const bool digits = std::all_of(key.begin() + static_cast<std::ptrdiff_t>(s) + 1, key.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return key;
    key.resize(s);
  }
}

double round_to(double v, double scale) {
  return std::round(v * scale) / scale;  // halves away from zero
}

// The answer of one statvfs on its helper thread.
struct StatJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<VolumeSize> size;
};

// Mount points whose statvfs has not answered yet: one helper each stays
// with it, and the mount is left out until it answers.
struct StuckMounts {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<StatJob>> jobs;
};
StuckMounts& stuck_mounts() {
  static StuckMounts* s = new StuckMounts();  // outlives every helper
  return *s;
}

void log_stalled(const std::string& mount) {
  PELM_WARN(kTarget, "telemetry sample stalled: a mounted file system does not answer",
            {"mount", log::display(mount)});
}

}  // namespace

std::optional<VolumeSize> real_statvfs(const std::string& mount) {
  return linux_host::usage::volume_size(mount);
}

std::optional<VolumeSize> bounded_statvfs(const std::string& mount, const StatFn& stat,
                                          std::chrono::milliseconds deadline) {
  auto& stuck = stuck_mounts();
  {
    std::lock_guard lock(stuck.mu);
    if (auto it = stuck.jobs.find(mount); it != stuck.jobs.end()) {
      std::lock_guard job_lock(it->second->mu);
      if (!it->second->done) return std::nullopt;  // still stuck: no second helper
      stuck.jobs.erase(it);
    }
  }
  auto job = std::make_shared<StatJob>();
  std::thread helper;
  try {
    helper = std::thread([job, mount, stat] {
      auto size = stat(mount);
      std::lock_guard lock(job->mu);
      job->size = size;
      job->done = true;
      job->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to spare: no size this time
  }
  std::unique_lock lock(job->mu);
  if (job->cv.wait_for(lock, deadline, [&] { return job->done; })) {
    std::optional<VolumeSize> size = job->size;
    lock.unlock();
    helper.join();
    return size;
  }
  lock.unlock();
  // A statvfs of a hung file system cannot be interrupted: the thread keeper
  // joins the helper once it answers.
  pelm_base::async::ThreadKeeper::instance().adopt(std::move(helper), [job] {
    std::lock_guard job_lock(job->mu);
    return job->done;
  });
  {
    std::lock_guard stuck_lock(stuck.mu);
    stuck.jobs.insert_or_assign(mount, job);
  }
  log_stalled(mount);
  return std::nullopt;
}

bool sized_mount(const MountEntry& e) {
  // As the reports read them: only file systems on a local device, never a
  // network or FUSE mount, which may not answer at all.
  return e.device.starts_with("/dev/") && local_disk_type(e.fs) && (!e.read_only || e.mount == "/");
}

std::vector<MountEntry> read_mounts(std::string_view table, const StatFn& stat,
                                    std::chrono::milliseconds deadline) {
  std::vector<MountEntry> out;
  for (auto& line : linux_host::usage::parse_mounts(table)) {
    MountEntry e;
    e.device = std::move(line.device);
    e.mount = std::move(line.mount);
    e.fs = std::move(line.fs);
    e.read_only = line.read_only;
    if (sized_mount(e)) {
      if (auto size = bounded_statvfs(e.mount, stat, deadline)) {
        e.total_bytes = size->total_bytes;
        e.used_bytes = size->used_bytes;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string rfc3339(UtcTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(ms));
  return buf;
}

std::vector<TelemetryVolume> select_volumes(const std::vector<MountEntry>& mounts) {
  std::map<std::string, const MountEntry*> kept;  // by device key, byte order
  for (const auto& e : mounts) {
    if (e.read_only && e.mount != "/") continue;
    if (!local_disk_type(e.fs)) continue;
    if (e.total_bytes == 0) continue;
    if (!e.device.starts_with("/dev/")) continue;
    const std::string key = device_key(e.device.substr(5), e.fs);
    auto [it, inserted] = kept.emplace(key, &e);
    if (!inserted && e.mount == "/" && it->second->mount != "/") it->second = &e;
  }
  std::vector<TelemetryVolume> out;
  out.reserve(kept.size());
  for (const auto& [key, e] : kept) {
    out.push_back(TelemetryVolume{e->mount, e->fs, e->used_bytes, e->total_bytes});
  }
  return out;
}

std::optional<double> HostSampler::cpu_percent(std::uint64_t busy, std::uint64_t total) {
  const auto before = prev_;
  prev_ = std::make_pair(busy, total);
  if (!before) return std::nullopt;
  if (total <= before->second) return std::nullopt;
  const std::uint64_t dtotal = total - before->second;
  std::uint64_t dbusy = busy >= before->first ? busy - before->first : 0;
  dbusy = std::min(dbusy, dtotal);
  return static_cast<double>(dbusy * 100) / static_cast<double>(dtotal);
}

TelemetrySample HostSampler::finish_sample(std::vector<TelemetryVolume> volumes,
                                           std::uint64_t memory_used_bytes, UtcTime boot,
                                           std::uint32_t process_count, UtcTime taken_at,
                                           double cpu) {
  TelemetrySample s;
  s.cpu_percent = round_to(cpu, 10.0);
  s.taken_at = rfc3339(taken_at);
  s.boot_time = rfc3339(boot);
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(taken_at - boot).count();
  s.uptime_seconds = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  s.volumes = std::move(volumes);
  s.memory_used_bytes = memory_used_bytes;
  s.process_count = process_count;
  return s;
}

std::expected<std::optional<TelemetrySample>, error::ReportError> HostSampler::sample() {
  // 1. Processor ticks and the boot time.
  auto stat = linux_host::usage::kernel_stat();
  if (!stat) {
    return std::unexpected(error::ReportError::platform(
        "read /proc/stat: " + pelm_base::error::os_error_text(stat.error())));
  }
  if (!stat->cpu) {
    return std::unexpected(error::ReportError::platform("read /proc/stat: no processor ticks"));
  }
  const linux_host::usage::CpuTicks ticks = *stat->cpu;
  const std::optional<std::int64_t> btime = stat->boot_seconds;
  // 2. Memory in use: all of it but what is available.
  auto memory_used = linux_host::usage::memory_in_use_bytes();
  if (!memory_used) {
    return std::unexpected(error::ReportError::platform(
        "read /proc/meminfo: " + pelm_base::error::os_error_text(memory_used.error())));
  }
  // 3. Volumes (never an error).
  std::vector<MountEntry> mounts;
  if (auto table = linux_host::usage::mount_table()) {
    mounts = read_mounts(*table, real_statvfs, kStatDeadline);
  }
  std::vector<TelemetryVolume> volumes = select_volumes(mounts);
  // 4. Boot time.
  if (!btime) {
    return std::unexpected(error::ReportError::platform("boot time: not in /proc/stat"));
  }
  const UtcTime boot{std::chrono::seconds(*btime)};
  // 5. Process count.
  auto processes = count_processes();
  if (!processes) {
    return std::unexpected(error::ReportError::platform("proc_listpids: " + processes.error()));
  }
  // 6. CPU percentage against the previous pass.
  const auto cpu = cpu_percent(ticks.busy, ticks.total);
  if (!cpu) return std::optional<TelemetrySample>();
  // 7, 8.
  const UtcTime taken_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return std::optional<TelemetrySample>(
      finish_sample(std::move(volumes), *memory_used, boot, *processes, taken_at, *cpu));
}

namespace detect {

ProcessCpu::ProcessCpu(double core_fraction, std::uint64_t seconds, std::uint64_t cooldown_seconds)
    : threshold_(std::clamp(core_fraction, 0.05, 64.0) * 100.0),
      hold_time_(std::chrono::seconds(std::max<std::uint64_t>(seconds, 1))),
      cooldown_(std::chrono::seconds(std::min<std::uint64_t>(cooldown_seconds, 1ull << 40))) {
  // A fraction that is not a number gives a threshold nothing reaches.
  if (std::isnan(core_fraction)) threshold_ = std::numeric_limits<double>::infinity();
}

std::vector<TelemetryEvent> ProcessCpu::observe(const pmon::ProcessSnapshot& snapshot,
                                                Monotonic now) {
  std::vector<TelemetryEvent> events;
  const Monotonic window_start = now - std::chrono::milliseconds(snapshot.sample_window_ms);
  std::unordered_map<std::uint32_t, bool> present;
  for (const auto& p : snapshot.processes) {
    present.emplace(p.pid, true);
    const double cpu = static_cast<double>(p.cpu_percent);
    const bool over = !std::isnan(cpu) && cpu >= threshold_;
    if (!over) {
      hold_.erase(p.pid);
      continue;
    }
    auto [it, inserted] = hold_.emplace(p.pid, window_start);
    const Monotonic since = it->second;
    const auto held = since > now ? Monotonic::duration::zero() : now - since;
    if (held < hold_time_) continue;
    if (auto c = cooldown_until_.find(p.pid); c != cooldown_until_.end()) {
      const auto quiet = c->second > now ? Monotonic::duration::zero() : now - c->second;
      if (quiet < cooldown_) continue;
    }
    cooldown_until_[p.pid] = now;

    json::Value command_line;
    if (p.command_line) {
      json::Array a;
      for (const auto& s : *p.command_line) a.push_back(json::Value(s));
      command_line = json::Value(std::move(a));
    } else if (auto args = pmon::process_arguments(p.pid)) {
      json::Array a;
      for (const auto& s : *args) a.push_back(json::Value(s));
      command_line = json::Value(std::move(a));
    }
    const double fraction = round_to(cpu / 100.0, 100.0);
    json::Object evidence{
        {"command_line", std::move(command_line)},
        {"core_fraction", std::isfinite(fraction) ? json::Value(fraction) : json::Value(nullptr)},
        {"exe_path", p.exe_path ? json::Value(*p.exe_path) : json::Value(nullptr)},
        {"memory_rss_bytes", p.memory_rss_bytes},
        {"name", json::Value(p.name)},
        {"pid", p.pid},
        {"seconds", static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(held).count())},
        {"start_time", p.start_time ? json::Value(rfc3339(*p.start_time)) : json::Value(nullptr)},
        {"thread_count", p.thread_count ? json::Value(*p.thread_count) : json::Value(nullptr)},
        {"user", p.user ? json::Value(*p.user) : json::Value(nullptr)},
    };
    events.push_back(TelemetryEvent{"process_cpu", rfc3339(snapshot.taken_at),
                                    json::Value(std::move(evidence))});
  }
  std::erase_if(hold_, [&](const auto& kv) { return !present.contains(kv.first); });
  std::erase_if(cooldown_until_, [&](const auto& kv) {
    if (!present.contains(kv.first)) return true;
    const auto quiet = kv.second > now ? Monotonic::duration::zero() : now - kv.second;
    return quiet >= cooldown_;
  });
  return events;
}

}  // namespace detect

Probes Probes::real() {
  Probes p;
  p.sample = [](HostSampler& s) { return s.sample(); };
  p.scan = [](pmon::CpuSampler& sampler, std::chrono::nanoseconds window) {
    return pmon::list_processes(sampler, window, pmon::PmonView{});
  };
  p.cpus = []() -> std::optional<unsigned> {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
  };
  return p;
}

double busy_gate(std::optional<unsigned> cpus) {
  if (!cpus || *cpus == 0) return 80.0;
  return 100.0 / static_cast<double>(*cpus) * 0.8;
}

namespace {

struct SampleJob {
  HostSampler sampler;
  std::expected<std::optional<TelemetrySample>, error::ReportError> result =
      std::optional<TelemetrySample>();
};
struct ScanJob {
  pmon::CpuSampler sampler;
  std::expected<pmon::ProcessSnapshot, error::ReportError> result =
      std::unexpected(error::ReportError::unsupported());
};

// Runs a host sample on the blocking pool; the sampler goes into the job and
// comes back with the result.
Task<std::expected<SampleJob, std::string>> sample_on_pool(HostSampler sampler,
                                                           const Probes& probes) {
  const async::Executor ex = co_await async::current_executor;
  auto job = [s = std::move(sampler), probe = probes.sample]() mutable {
    SampleJob out{std::move(s)};
    out.result = probe(out.sampler);
    return out;
  };
  auto handle = async::spawn_blocking(ex, std::move(job));
  auto done = co_await handle.join();
  if (!done) co_return std::unexpected("task join failed: " + done.error().to_string());
  co_return std::move(*done);
}

Task<std::expected<ScanJob, std::string>> scan_on_pool(pmon::CpuSampler sampler,
                                                       std::chrono::nanoseconds window,
                                                       const Probes& probes) {
  const async::Executor ex = co_await async::current_executor;
  auto job = [s = std::move(sampler), window, probe = probes.scan]() mutable {
    ScanJob out{std::move(s)};
    out.result = probe(out.sampler, window);
    return out;
  };
  auto handle = async::spawn_blocking(ex, std::move(job));
  auto done = co_await handle.join();
  if (!done) co_return std::unexpected("task join failed: " + done.error().to_string());
  co_return std::move(*done);
}

}  // namespace

Task<std::expected<void, std::string>> run(async::Sender<Output> out,
                                           std::chrono::milliseconds interval,
                                           pelm_rmm_proto::TelemetryDetectors detectors,
                                           Probes probes) {
  using Clock = std::chrono::steady_clock;
  interval = std::max(interval, std::chrono::milliseconds(100));
  const double gate = busy_gate(probes.cpus ? probes.cpus() : std::nullopt);
  std::optional<detect::ProcessCpu> detector;
  if (detectors.process_cpu.enabled) detector.emplace(detectors.process_cpu);

  HostSampler host;
  std::optional<pmon::CpuSampler> cpu;
  std::optional<Clock::time_point> scan_at;
  Clock::time_point last_scan{};

  // 1. The priming sample gives the sampler its first reading.
  {
    auto primed = co_await sample_on_pool(std::move(host), probes);
    if (!primed) co_return std::unexpected(primed.error());
    if (!primed->result) co_return std::unexpected(primed->result.error().to_string());
    host = std::move(primed->sampler);
  }
  Clock::time_point next = Clock::now() + interval;

  for (;;) {
    // 2. Until the next sample or scan.
    const Clock::time_point wake = scan_at ? std::min(next, *scan_at) : next;
    const auto now0 = Clock::now();
    if (wake > now0) co_await async::sleep(wake - now0);
    if (out.is_closed()) co_return std::expected<void, std::string>{};
    const Clock::time_point now = Clock::now();

    // 3. The host sample.
    if (now >= next) {
      next += interval;
      auto pass = co_await sample_on_pool(std::move(host), probes);
      if (!pass) co_return std::unexpected(pass.error());
      host = std::move(pass->sampler);
      if (!pass->result) co_return std::unexpected(pass->result.error().to_string());
      if (!*pass->result) continue;
      TelemetrySample sample = std::move(**pass->result);
      const bool busy = detector && sample.cpu_percent > gate;
      Output item(std::move(sample));
      auto sent = co_await out.send(std::move(item));
      if (!sent) co_return std::expected<void, std::string>{};
      if (busy && !scan_at) {
        // The priming scan gives the CPU sampler its first readings.
        pmon::CpuSampler fresh;
        const auto zero = std::chrono::nanoseconds::zero();
        auto primed = co_await scan_on_pool(std::move(fresh), zero, probes);
        if (!primed) co_return std::unexpected(primed.error());
        cpu = std::move(primed->sampler);
        last_scan = Clock::now();
        scan_at = now + kScanPeriod;
      } else if (!busy && scan_at) {
        cpu.reset();
        scan_at.reset();
        detector->clear_holds();
      }
    }

    // 4. The process scan.
    if (scan_at && now >= *scan_at) {
      *scan_at += kScanPeriod;
      const auto started = Clock::now();
      const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(started - last_scan);
      last_scan = started;
      auto scan = co_await scan_on_pool(std::move(*cpu), window, probes);
      if (!scan) co_return std::unexpected(scan.error());
      cpu = std::move(scan->sampler);
      if (!scan->result) {
        PELM_WARN(kTarget, "process scan failed; skipping this tick",
                  {"error", log::display(scan->result.error().to_string())});
        continue;
      }
      auto events = detector->observe(*scan->result, Clock::now());
      for (auto& e : events) {
        Output item(std::move(e));
        auto sent = co_await out.send(std::move(item));
        if (!sent) co_return std::expected<void, std::string>{};
      }
    }
  }
}

}  // namespace pelm_rmm::telemetry
