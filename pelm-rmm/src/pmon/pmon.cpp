#include "pelm-rmm/src/pmon/pmon.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "linux-host/facilities/proc_sys/processes.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/text/lowercase.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_rmm::pmon {

namespace {

namespace proc = linux_host::processes;
using pelm_base::text::to_lowercase;

// The last component of a path when it is an ordinary name.
std::optional<std::string> file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
  return std::string(last);
}

ProcessState state_of(char c) {
  switch (c) {
    case 'R':
      return ProcessState::Running;
    case 'S':
    case 'D':
    case 'I':
      return ProcessState::Sleeping;
    case 'T':
    case 't':
      return ProcessState::Stopped;
    case 'Z':
    case 'X':
      return ProcessState::Zombie;
    default:
      return ProcessState::Unknown;
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

json::Value process_object(const Process& p, bool rounded) {
  // Members in ascending order of their names.
  json::Object o;
  if (p.command_line) {
    json::Array args;
    for (const auto& a : *p.command_line) args.push_back(json::Value(a));
    o.push_back("command_line", json::Value(std::move(args)));
  }
  if (rounded) {
    o.push_back("cpu_percent", static_cast<double>(cpu_tenths(p.cpu_percent)) / 10.0);
  } else {
    const double cpu = static_cast<double>(p.cpu_percent);
    o.push_back("cpu_percent", std::isfinite(cpu) ? json::Value(cpu) : json::Value(nullptr));
  }
  if (p.exe_path) o.push_back("exe_path", json::Value(*p.exe_path));
  o.push_back("memory_rss_bytes", p.memory_rss_bytes);
  if (p.memory_virtual_bytes) o.push_back("memory_virtual_bytes", *p.memory_virtual_bytes);
  o.push_back("name", json::Value(p.name));
  o.push_back("pid", p.pid);
  o.push_back("ppid", p.ppid);
  if (p.start_time) o.push_back("start_time", json::Value(timestamp_text(*p.start_time)));
  o.push_back("state", json::Value(to_string(p.state)));
  if (p.thread_count) o.push_back("thread_count", *p.thread_count);
  if (p.user) o.push_back("user", json::Value(*p.user));
  return json::Value(std::move(o));
}

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

}  // namespace

std::string_view to_string(ProcessState state) {
  switch (state) {
    case ProcessState::Running:
      return "running";
    case ProcessState::Sleeping:
      return "sleeping";
    case ProcessState::Stopped:
      return "stopped";
    case ProcessState::Zombie:
      return "zombie";
    case ProcessState::Unknown:
      break;
  }
  return "unknown";
}

json::Value Process::serialize() const { return process_object(*this, true); }

std::optional<float> CpuSampler::observe(std::uint32_t pid, unsigned __int128 cpu_ns,
                                         Monotonic now) {
  auto it = prev_.find(pid);
  if (it == prev_.end()) {
    prev_.emplace(pid, Prev{cpu_ns, now});
    return std::nullopt;
  }
  const Prev before = it->second;
  it->second = Prev{cpu_ns, now};
  if (now <= before.at) return 0.0f;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - before.at);
  const unsigned __int128 delta = cpu_ns >= before.cpu_ns ? cpu_ns - before.cpu_ns : 0;
  return static_cast<float>(static_cast<double>(delta) / static_cast<double>(elapsed.count()) *
                            100.0);
}

void CpuSampler::prune(const std::unordered_map<std::uint32_t, bool>& seen) {
  std::erase_if(prev_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

json::ReadResult read_view_sort(const json::Value& v, PmonSort& out) {
  auto pick = [&](std::string_view name) -> bool {
    if (name == "cpu") {
      out = PmonSort::Cpu;
    } else if (name == "mem") {
      out = PmonSort::Mem;
    } else if (name == "name") {
      out = PmonSort::Name;
    } else {
      return false;
    }
    return true;
  };
  auto unknown = [](std::string_view name) {
    return json::custom_error("unknown variant `" + std::string(name) +
                              "`, expected one of `cpu`, `mem`, `name`");
  };
  if (v.is_string()) {
    if (!pick(v.as_string())) return std::unexpected(unknown(v.as_string()));
    return {};
  }
  // The externally tagged form of a unit variant: {"mem": null}.
  if (const json::Object* o = v.if_object(); o != nullptr && o->size() == 1) {
    const auto& m = (*o)[0];
    if (!m.value.is_null()) return std::unexpected(json::invalid_type(m.value, "unit variant"));
    if (!pick(std::string_view(m.key))) return std::unexpected(unknown(std::string_view(m.key)));
    return {};
  }
  return std::unexpected(json::invalid_type(v, "enum PmonSort"));
}

std::expected<PmonView, json::Error> PmonView::deserialize(const json::Value& v) {
  PmonView view;
  if (v.is_null()) return view;
  json::RecordShape shape{.expecting = "struct PmonView", .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(v, shape, [&](json::RecordReader& rr) {
    rr.optional("top", view.top);
    rr.optional_with("sort", [&](const json::Value& x) { return read_view_sort(x, view.sort); });
    rr.optional("filter", view.filter);
    rr.optional("user", view.user);
    rr.optional("command_line", view.command_line);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return view;
}

void PmonView::arrange(std::vector<Process>& processes) const {
  switch (sort) {
    case PmonSort::Cpu:
      std::stable_sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) {
        return a.cpu_percent > b.cpu_percent;
      });
      break;
    case PmonSort::Mem:
      std::stable_sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) {
        return a.memory_rss_bytes > b.memory_rss_bytes;
      });
      break;
    case PmonSort::Name: {
      std::vector<std::pair<std::string, Process>> keyed;
      keyed.reserve(processes.size());
      for (auto& p : processes) keyed.emplace_back(to_lowercase(p.name), std::move(p));
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < keyed.size(); ++i) processes[i] = std::move(keyed[i].second);
      break;
    }
  }
  if (top && processes.size() >= *top) processes.resize(*top);
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  return proc::arguments(pid);
}

std::expected<ProcessSnapshot, error::ReportError> list_processes(CpuSampler& sampler,
                                                                  std::chrono::nanoseconds window,
                                                                  const PmonView& view) {
  ProcessSnapshot snap;
  snap.taken_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const Monotonic now = std::chrono::steady_clock::now();
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  snap.logical_cpu_count = cpus > 0 ? static_cast<std::uint32_t>(cpus) : 1;
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  snap.sample_window_ms = static_cast<std::uint32_t>(window_ms);

  auto listed = proc::pids();
  if (!listed) {
    return std::unexpected(error::ReportError::platform(
        "pids_by_type: " + pelm_base::error::os_error_text(listed.error())));
  }
  const std::vector<std::uint32_t> pids = std::move(*listed);

  const long tck = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t ticks_per_second = tck > 0 ? static_cast<std::uint64_t>(tck) : 100;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const std::optional<std::int64_t> boot = proc::boot_seconds();

  std::unordered_map<std::uint32_t, bool> seen;
  seen.reserve(pids.size());
  std::unordered_map<std::uint32_t, std::optional<std::string>> names;
  std::set<std::string> users;
  std::vector<Process> list;
  list.reserve(pids.size());
  const std::string filter = view.filter && !view.filter->empty() ? to_lowercase(*view.filter) : "";
  const bool user_filter = view.user && !view.user->empty();

  for (const std::uint32_t pid : pids) {
    seen.emplace(pid, true);
    auto stat = proc::stat_of(pid);
    if (!stat) continue;
    Process p;
    p.pid = pid;
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(stat->utime) + static_cast<unsigned __int128>(stat->stime);
    const unsigned __int128 cpu_ns = ticks * 1000000000u / ticks_per_second;
    p.cpu_percent = sampler.observe(pid, cpu_ns, now).value_or(0.0f);
    if (const auto uid = proc::effective_uid(pid)) {
      auto it = names.find(*uid);
      if (it == names.end()) it = names.emplace(*uid, proc::user_name(*uid)).first;
      p.user = it->second;
      if (p.user) users.insert(*p.user);
    }
    p.exe_path = proc::exe_path(pid);
    std::optional<std::string> from_path = p.exe_path ? file_name(*p.exe_path) : std::nullopt;
    p.name = from_path ? *from_path : pelm_base::text::to_utf8_lossy(stat->comm);
    p.ppid = stat->ppid;
    p.state = state_of(stat->state);

    if (user_filter && (!p.user || *p.user != *view.user)) continue;
    std::optional<std::vector<std::string>> args;
    bool args_read = false;
    if (!filter.empty()) {
      bool pass = contains(to_lowercase(p.name), filter) || contains(std::to_string(pid), filter) ||
                  (p.user && contains(to_lowercase(*p.user), filter));
      if (!pass && view.command_line) {
        args = process_arguments(pid);
        args_read = true;
        if (args) {
          for (const auto& a : *args) {
            if (contains(to_lowercase(a), filter)) {
              pass = true;
              break;
            }
          }
        }
      }
      if (!pass) continue;
    }
    if (view.command_line) p.command_line = args_read ? std::move(args) : process_arguments(pid);
    if (boot) {
      const auto since_boot = std::chrono::nanoseconds(
          static_cast<std::int64_t>(stat->starttime * 1000000000ull / ticks_per_second));
      p.start_time = UtcTime(std::chrono::seconds(*boot)) + since_boot;
    }
    p.memory_rss_bytes =
        stat->rss_pages > 0 ? static_cast<std::uint64_t>(stat->rss_pages) * page_size : 0;
    p.memory_virtual_bytes = stat->vsize;
    p.thread_count = stat->num_threads > 0 ? static_cast<std::uint32_t>(stat->num_threads) : 0;
    list.push_back(std::move(p));
  }
  sampler.prune(seen);
  view.arrange(list);
  snap.users.assign(users.begin(), users.end());
  snap.total = static_cast<std::uint32_t>(seen.size());
  snap.processes = std::move(list);
  return snap;
}

std::expected<ProcessSnapshot, error::ReportError> snapshot_blocking(
    std::chrono::nanoseconds window, const PmonView& view) {
  CpuSampler sampler;
  auto baseline = list_processes(sampler, std::chrono::nanoseconds::zero(), view);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  std::this_thread::sleep_for(window);
  return list_processes(sampler, window, view);
}

std::string timestamp_text(UtcTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ns = (t - secs).count();
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out(buf);
  if (ns != 0) {
    char frac[32];
    if (ns % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1000000));
    } else if (ns % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    }
    out += frac;
  }
  out += 'Z';
  return out;
}

std::expected<json::Value, json::Error> write_process_list(const ProcessSnapshot& snapshot) {
  json::Array processes;
  processes.reserve(snapshot.processes.size());
  for (const auto& p : snapshot.processes) processes.push_back(process_object(p, false));
  return json::Value(json::Object{{"logical_cpu_count", snapshot.logical_cpu_count},
                                  {"processes", json::Value(std::move(processes))},
                                  {"sample_window_ms", snapshot.sample_window_ms},
                                  {"taken_at", json::Value(timestamp_text(snapshot.taken_at))},
                                  {"total", snapshot.total},
                                  {"users", string_array(snapshot.users)}});
}

std::int64_t cpu_tenths(float cpu_percent) {
  const double v = static_cast<double>(cpu_percent) * 10.0;
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::round(v));
}

Frames::Sent Frames::sent_of(const Process& p) {
  return Sent{p.thread_count, cpu_tenths(p.cpu_percent), p.memory_rss_bytes / 1048576, p.start_time,
              p.state};
}

json::Value Frames::snapshot(const ProcessSnapshot& snapshot) {
  std::unordered_map<std::uint32_t, Sent> sent;
  sent.reserve(snapshot.processes.size());
  json::Array processes;
  processes.reserve(snapshot.processes.size());
  for (const auto& p : snapshot.processes) {
    sent[p.pid] = sent_of(p);
    processes.push_back(p.serialize());
  }
  sent_ = std::move(sent);
  users_ = snapshot.users;
  return json::Value(json::Object{{"logical_cpu_count", snapshot.logical_cpu_count},
                                  {"processes", json::Value(std::move(processes))},
                                  {"sample_window_ms", snapshot.sample_window_ms},
                                  {"taken_at", json::Value(timestamp_text(snapshot.taken_at))},
                                  {"total", snapshot.total},
                                  {"type", "snapshot"},
                                  {"users", string_array(snapshot.users)}});
}

json::Value Frames::delta(const ProcessSnapshot& snapshot) {
  std::unordered_map<std::uint32_t, bool> current;
  json::Array upsert;
  json::Array removed;
  const bool fresh = sent_.empty();
  for (const auto& p : snapshot.processes) {
    current.emplace(p.pid, true);
    const Sent now = sent_of(p);
    auto it = sent_.find(p.pid);
    if (fresh || it == sent_.end()) {
      upsert.push_back(p.serialize());
    } else if (it->second.start_time != now.start_time) {
      removed.push_back(p.pid);
      upsert.push_back(p.serialize());
    } else {
      const Sent& was = it->second;
      json::Object change;
      if (was.cpu_tenths != now.cpu_tenths) {
        change.push_back("cpu_percent", static_cast<double>(now.cpu_tenths) / 10.0);
      }
      if (was.rss_mib != now.rss_mib) change.push_back("memory_rss_bytes", p.memory_rss_bytes);
      const bool any =
          !change.empty() || was.state != now.state || was.thread_count != now.thread_count;
      if (any) {
        change.push_back("pid", p.pid);
        if (was.state != now.state) change.push_back("state", json::Value(to_string(now.state)));
        if (was.thread_count != now.thread_count) {
          change.push_back("thread_count", now.thread_count ? json::Value(*now.thread_count)
                                                            : json::Value(nullptr));
        }
        upsert.push_back(json::Value(std::move(change)));
      }
    }
    sent_[p.pid] = now;
  }
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    it = sent_.erase(it);
  }
  json::Object frame{{"removed", json::Value(std::move(removed))},
                     {"sample_window_ms", snapshot.sample_window_ms},
                     {"taken_at", json::Value(timestamp_text(snapshot.taken_at))},
                     {"total", snapshot.total},
                     {"type", "delta"},
                     {"upsert", json::Value(std::move(upsert))}};
  if (snapshot.users != users_) {
    users_ = snapshot.users;
    frame.push_back("users", string_array(snapshot.users));
  }
  return json::Value(std::move(frame));
}

}  // namespace pelm_rmm::pmon
