// The process monitor: views and their reader, the sampler's arithmetic,
// the frame builder's snapshot and change frames, and a pass over /proc.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"

namespace {

namespace pmon = pelm_rmm::pmon;
namespace json = pelm_base::json;
using rmm_test::parse;
using rmm_test::text_of;
using namespace std::chrono_literals;

TEST(PmonView, Reader) {
  auto def = pmon::PmonView::deserialize(json::Value());
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, pmon::PmonView{});
  auto mem = pmon::PmonView::deserialize(parse(R"({"sort":{"mem":null},"top":0,"filter":""})"));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->sort, pmon::PmonSort::Mem);
  EXPECT_EQ(mem->top, 0u);
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"sort":"CPU"})", "unknown variant `CPU`"},
      {R"({"sort":null})", "invalid type: null"},
      {R"({"top":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"command_line":null})", "invalid type: null, expected a boolean"},
      {R"({"limit":3})", "unknown field `limit`"},
      {R"({"top":1,"top":2})", "duplicate field `top`"},
      {R"("cpu")", "invalid type: string \"cpu\", expected struct PmonView"},
  };
  for (const auto& [in, msg] : refusals) {
    SCOPED_TRACE(in);
    auto v = pmon::PmonView::deserialize(parse(in));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message.starts_with(msg)) << v.error().message;
  }
}

pmon::Process proc(std::uint32_t pid, std::string name, float cpu, std::uint64_t rss) {
  pmon::Process p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu_percent = cpu;
  p.memory_rss_bytes = rss;
  p.state = pmon::ProcessState::Running;
  p.thread_count = 1;
  p.start_time = pmon::UtcTime(std::chrono::seconds(1700000000 + pid));
  return p;
}

TEST(ProcessList, CpuThatIsNotFiniteIsWrittenAsNull) {
  pmon::ProcessSnapshot s;
  pmon::Process p;
  p.pid = 9;
  p.name = "x";
  p.cpu_percent = std::numeric_limits<float>::infinity();
  s.processes.push_back(p);
  auto v = pmon::write_process_list(s);
  ASSERT_TRUE(v);
  EXPECT_NE(text_of(*v).find(R"({"cpu_percent":null,"memory_rss_bytes":0,"name":"x")"),
            std::string::npos)
      << text_of(*v);
}

TEST(PmonView, ArrangeSortsStablyAndCuts) {
  std::vector<pmon::Process> list = {proc(1, "zsh", 5, 10), proc(2, "Mail", 5, 30),
                                     proc(3, "bash", 9, 20)};
  auto names = [](const std::vector<pmon::Process>& l) {
    std::string out;
    for (const auto& p : l) out += p.name + ",";
    return out;
  };
  pmon::PmonView v;
  auto a = list;
  v.arrange(a);
  EXPECT_EQ(names(a), "bash,zsh,Mail,");
  v.sort = pmon::PmonSort::Name;
  a = list;
  v.arrange(a);
  EXPECT_EQ(names(a), "bash,Mail,zsh,");
  v.sort = pmon::PmonSort::Mem;
  v.top = 2;
  a = list;
  v.arrange(a);
  EXPECT_EQ(names(a), "Mail,bash,");
  v.top = 0;
  a = list;
  v.arrange(a);
  EXPECT_TRUE(a.empty());
}

TEST(CpuSampler, PercentOfOneCpu) {
  pmon::CpuSampler s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.observe(7, 1000, t0));
  // Two full CPUs over one second.
  EXPECT_NEAR(*s.observe(7, 1000 + 2000000000ull, t0 + 1s), 200.0f, 0.01f);
  EXPECT_EQ(*s.observe(7, 5, t0 + 2s), 0.0f);  // CPU time went down
  EXPECT_EQ(*s.observe(7, 6, t0 + 2s), 0.0f);  // no time passed
  s.prune({});
  EXPECT_EQ(s.size(), 0u);
}

pmon::ProcessSnapshot snap(std::vector<pmon::Process> list, std::vector<std::string> users = {}) {
  pmon::ProcessSnapshot s;
  s.taken_at = pmon::UtcTime(std::chrono::seconds(1714564807) + 40ms);
  s.sample_window_ms = 2000;
  s.logical_cpu_count = 8;
  s.total = static_cast<std::uint32_t>(list.size()) + 3;
  s.users = std::move(users);
  s.processes = std::move(list);
  return s;
}

TEST(Frames, SnapshotThenDeltas) {
  pmon::Frames frames;
  auto empty = frames.snapshot(snap({}));
  EXPECT_EQ(text_of(empty),
            R"({"logical_cpu_count":8,"processes":[],"sample_window_ms":2000,)"
            R"("taken_at":"2024-05-01T12:00:07.040Z","total":3,"type":"snapshot","users":[]})");
  // After an empty snapshot every process comes in full.
  auto first = frames.delta(snap({proc(10, "a", 12.34f, 5 << 20)}, {"root"}));
  EXPECT_EQ(text_of(first),
            R"({"removed":[],"sample_window_ms":2000,"taken_at":"2024-05-01T12:00:07.040Z",)"
            R"("total":4,"type":"delta","upsert":[{"cpu_percent":12.3,"memory_rss_bytes":5242880,)"
            R"("name":"a","pid":10,"ppid":0,"start_time":"2023-11-14T22:13:30Z","state":"running",)"
            R"("thread_count":1}],"users":["root"]})");
  // Below the steps: nothing; across them: the exact new values.
  auto quiet = frames.delta(snap({proc(10, "renamed", 12.31f, (5 << 20) + 100)}, {"root"}));
  EXPECT_EQ(text_of(*quiet.if_object()->find("upsert")), "[]");
  EXPECT_EQ(quiet.if_object()->find("users"), nullptr);
  auto changed = frames.delta(snap({proc(10, "a", 12.36f, 6 << 20)}, {"root"}));
  EXPECT_EQ(text_of(*changed.if_object()->find("upsert")),
            R"([{"cpu_percent":12.4,"memory_rss_bytes":6291456,"pid":10}])");
  // A reused pid: removed and sent in full in the same frame; an ended one
  // is removed.
  auto reused = proc(10, "b", 1, 1);
  reused.start_time = pmon::UtcTime(std::chrono::seconds(1800000000));
  auto r = frames.delta(snap({reused, proc(11, "c", 0, 0)}, {"root"}));
  EXPECT_EQ(text_of(*r.if_object()->find("removed")), "[10]");
  EXPECT_EQ(r.if_object()->find("upsert")->if_array()->size(), 2u);
  auto gone = frames.delta(snap({proc(11, "c", 0, 0)}, {"root"}));
  EXPECT_EQ(text_of(*gone.if_object()->find("removed")), "[10]");
  // A state and thread change.
  auto stopped = proc(11, "c", 0, 0);
  stopped.state = pmon::ProcessState::Stopped;
  stopped.thread_count.reset();
  auto st = frames.delta(snap({stopped}, {"root"}));
  EXPECT_EQ(text_of(*st.if_object()->find("upsert")),
            R"([{"pid":11,"state":"stopped","thread_count":null}])");
}

TEST(Timestamps, FractionDigits) {
  const auto base = pmon::UtcTime(std::chrono::seconds(1714564807));
  EXPECT_EQ(pmon::timestamp_text(base), "2024-05-01T12:00:07Z");
  EXPECT_EQ(pmon::timestamp_text(base + 40ms), "2024-05-01T12:00:07.040Z");
  EXPECT_EQ(pmon::timestamp_text(base + 40us), "2024-05-01T12:00:07.000040Z");
  EXPECT_EQ(pmon::timestamp_text(base + 7ns), "2024-05-01T12:00:07.000000007Z");
}

TEST(ListProcesses, FindsThisProcessAndFilters) {
  pmon::CpuSampler sampler;
  pmon::PmonView view;
  view.filter = std::to_string(::getpid());
  auto first = pmon::list_processes(sampler, 0ms, view);
  ASSERT_TRUE(first);
  EXPECT_GE(first->total, first->processes.size());
  bool found = false;
  for (const auto& p : first->processes) {
    if (p.pid == static_cast<std::uint32_t>(::getpid())) {
      found = true;
      EXPECT_EQ(p.cpu_percent, 0.0f);  // no earlier reading
      EXPECT_TRUE(p.exe_path);
      EXPECT_FALSE(p.command_line);
      EXPECT_GT(p.memory_rss_bytes, 0u);
      EXPECT_TRUE(p.user);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(first->users.empty());
  EXPECT_TRUE(std::is_sorted(first->users.begin(), first->users.end()));
  view.filter.reset();
  view.user = "no-such-user-here";
  auto none = pmon::list_processes(sampler, 1s, view);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->processes.empty());
  EXPECT_EQ(none->sample_window_ms, 1000u);
}

TEST(ListProcesses, AReplacedExecutableKeepsItsName) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pmon-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path exe = dir / "pmon-sleeper";
  fs::copy_file("/bin/sleep", exe);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(exe.c_str(), "pmon-sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Wait for the exec, then replace the file under the running process.
  const std::string link = "/proc/" + std::to_string(child) + "/exe";
  for (int i = 0; i < 200 && fs::read_symlink(link).string() != exe.string(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  fs::remove(exe);
  fs::copy_file("/bin/true", exe);
  pmon::CpuSampler sampler;
  pmon::PmonView view;
  view.filter = std::to_string(child);
  auto list = pmon::list_processes(sampler, 0ms, view);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& p : list->processes) {
    if (p.pid != static_cast<std::uint32_t>(child)) continue;
    found = true;
    EXPECT_EQ(p.name, "pmon-sleeper");
    EXPECT_EQ(p.exe_path, std::optional<std::string>(exe.string()));
  }
  EXPECT_TRUE(found);
}

}  // namespace
