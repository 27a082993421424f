// The process monitor: one pass over the machine's processes with their CPU
// use since the previous pass (CpuSampler), the view that filters, sorts and
// cuts the list (PmonView), the "pmon.list" payload, and the frame builder of
// the "pmon.watch" stream (snapshot and delta frames).
//
//   pmon::CpuSampler sampler;
//   auto snap = pmon::list_processes(sampler, 2000ms, view);   // blocking
//   pmon::Frames frames;
//   json::Value first = frames.snapshot(*snap);
//
// Processes are read from /proc: /proc/<pid>/stat for the state, parent,
// CPU times, start, memory and threads, the effective uid from
// /proc/<pid>/status, the executable from /proc/<pid>/exe and the argument
// vector from /proc/<pid>/cmdline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::pmon {

namespace json = pelm_base::json;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Monotonic = std::chrono::steady_clock::time_point;

enum class ProcessState : std::uint8_t { Running, Sleeping, Stopped, Zombie, Unknown };
// "running", "sleeping", "stopped", "zombie", "unknown".
std::string_view to_string(ProcessState state);

struct Process {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
  std::optional<std::string> exe_path;
  std::optional<std::vector<std::string>> command_line;
  std::optional<std::string> user;
  std::optional<UtcTime> start_time;
  ProcessState state = ProcessState::Unknown;
  float cpu_percent = 0;
  std::uint64_t memory_rss_bytes = 0;
  std::optional<std::uint64_t> memory_virtual_bytes;
  std::optional<std::uint32_t> thread_count;

  // The process object with "cpu_percent" rounded to one decimal (frames).
  json::Value serialize() const;
};

struct ProcessSnapshot {
  UtcTime taken_at{};
  std::uint32_t sample_window_ms = 0;
  std::uint32_t logical_cpu_count = 1;
  std::uint32_t total = 0;
  std::vector<std::string> users;
  std::vector<Process> processes;
};

// CPU time of each process at its previous reading.
class CpuSampler {
 public:
  // Records the reading and gives the CPU use since the previous one in
  // percent of one CPU (none for a first reading, 0 when no time passed).
  std::optional<float> observe(std::uint32_t pid, unsigned __int128 cpu_ns, Monotonic now);
  // Drops every pid not in `seen`.
  void prune(const std::unordered_map<std::uint32_t, bool>& seen);
  std::size_t size() const { return prev_.size(); }

 private:
  struct Prev {
    unsigned __int128 cpu_ns;
    Monotonic at;
  };
  std::unordered_map<std::uint32_t, Prev> prev_;
};

enum class PmonSort : std::uint8_t { Cpu, Mem, Name };

struct PmonView {
  std::optional<std::uint32_t> top;
  PmonSort sort = PmonSort::Cpu;
  std::optional<std::string> filter;
  std::optional<std::string> user;
  bool command_line = false;

  // Null gives the default view; otherwise an object with these five
  // members only ("struct PmonView").
  static std::expected<PmonView, json::Error> deserialize(const json::Value& v);
  // Sorts (stable) by the view's key and keeps the first `top`.
  void arrange(std::vector<Process>& processes) const;

  bool operator==(const PmonView&) const = default;
};

// Reads a view's members into `out` on an existing record reader shape:
// used by PmonView::deserialize and by the watch stream's parameters.
json::ReadResult read_view_sort(const json::Value& v, PmonSort& out);

// The argument vector of a process; none when it cannot be read.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// One pass. Blocking. `window` only names the snapshot's sample_window_ms.
std::expected<ProcessSnapshot, error::ReportError> list_processes(CpuSampler& sampler,
                                                                  std::chrono::nanoseconds window,
                                                                  const PmonView& view);
// A baseline pass, a sleep of `window`, and the pass that counts.
std::expected<ProcessSnapshot, error::ReportError> snapshot_blocking(
    std::chrono::nanoseconds window, const PmonView& view);

// "2024-05-01T12:00:07.04Z": seconds, then 3, 6 or 9 fraction digits (the
// fewest that hold the nanoseconds), none when they are 0.
std::string timestamp_text(UtcTime t);

// The "pmon.list" payload.
std::expected<json::Value, json::Error> write_process_list(const ProcessSnapshot& snapshot);

// The frames of one watch stream, and what the client was last told.
class Frames {
 public:
  json::Value snapshot(const ProcessSnapshot& snapshot);
  json::Value delta(const ProcessSnapshot& snapshot);

 private:
  struct Sent {
    std::optional<std::uint32_t> thread_count;
    std::int64_t cpu_tenths = 0;
    std::uint64_t rss_mib = 0;
    std::optional<UtcTime> start_time;
    ProcessState state = ProcessState::Unknown;
  };
  static Sent sent_of(const Process& p);
  std::vector<std::string> users_;
  std::unordered_map<std::uint32_t, Sent> sent_;
};

// cpu_percent × 10 rounded half away from zero.
std::int64_t cpu_tenths(float cpu_percent);

}  // namespace pelm_rmm::pmon
