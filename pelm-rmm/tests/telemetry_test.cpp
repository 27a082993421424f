// Host telemetry: the sampler's passes, the volume selection, the detector,
// the sampling loop with scripted probes, and the relay over the link.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/telemetry/telemetry.hpp"
#include "pelm-rmm/src/worker_ipc/worker_ipc.hpp"

namespace {

namespace async = pelm_base::async;
namespace telemetry = pelm_rmm::telemetry;
namespace pmon = pelm_rmm::pmon;
namespace proto = pelm_rmm_proto;
namespace worker_ipc = pelm_rmm::worker_ipc;
using namespace std::chrono_literals;
using rmm_test::parse;
using rmm_test::recv_frame_fd;
using rmm_test::send_frame_fd;

TEST(HostSampler, FirstPassPrimesThenSamples) {
  telemetry::HostSampler s;
  auto first = s.sample();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(*first);
  std::this_thread::sleep_for(50ms);
  std::optional<telemetry::TelemetrySample> got;
  for (int i = 0; i < 100 && !got; ++i) {
    auto next = s.sample();
    ASSERT_TRUE(next);
    got = *next;
    if (!got) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(got);
  EXPECT_GE(got->cpu_percent, 0.0);
  EXPECT_LE(got->cpu_percent, 100.0);
  EXPECT_GT(got->memory_used_bytes, 0u);
  EXPECT_GT(got->process_count, 0u);
  EXPECT_EQ(got->taken_at.size(), 24u);
  EXPECT_TRUE(got->taken_at.ends_with("Z"));
  EXPECT_GT(got->uptime_seconds, 0u);
}

TEST(HostSampler, CpuPercentFromTicks) {
  telemetry::HostSampler s;
  EXPECT_FALSE(s.cpu_percent(10, 100));
  EXPECT_FALSE(s.cpu_percent(20, 100));  // no ticks passed: the new baseline
  EXPECT_DOUBLE_EQ(*s.cpu_percent(45, 200), 25.0);
  EXPECT_DOUBLE_EQ(*s.cpu_percent(40, 300), 0.0);  // busy went backwards
  auto sample =
      telemetry::HostSampler::finish_sample({}, 1, telemetry::UtcTime(std::chrono::seconds(100)), 2,
                                            telemetry::UtcTime(std::chrono::seconds(50)), 12.345);
  EXPECT_DOUBLE_EQ(sample.cpu_percent, 12.3);
  EXPECT_EQ(sample.uptime_seconds, 0u);
  EXPECT_EQ(telemetry::rfc3339(telemetry::UtcTime(std::chrono::seconds(1714564807)) + 999999999ns),
            "2024-05-01T12:00:07.999Z");
  EXPECT_EQ(telemetry::rfc3339(telemetry::UtcTime(std::chrono::seconds(1714564807))),
            "2024-05-01T12:00:07.000Z");
}

TEST(HostSampler, VolumeSelection) {
  using M = telemetry::MountEntry;
  const std::vector<M> mounts = {
      {"/dev/sda1", "/data", "ext4", false, 100, 10},
      {"/dev/sda1", "/", "ext4", false, 100, 10},           // same device at "/": wins
      {"/dev/loop0", "/snap/x", "squashfs", true, 50, 50},  // read-only, not a disk type
      {"/dev/sdb1", "/ro", "ext4", true, 50, 5},            // read-only elsewhere than "/"
      {"tmpfs", "/run", "tmpfs", false, 10, 1},
      {"server:/x", "/net", "nfs", false, 10, 1},
      {"/dev/sdc1", "/empty", "xfs", false, 0, 0},
      {"/dev/nvme0n1p2", "/home", "btrfs", false, 300, 30},
  };
  auto v = telemetry::select_volumes(mounts);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].mount, "/home");  // "nvme0n1p2" sorts before "sda1"
  EXPECT_EQ(v[1].mount, "/");
  EXPECT_EQ(v[1].total_bytes, 100u);
}

TEST(HostSampler, MountsThatMayHangAreSkippedAndAHungOneIsBounded) {
  auto capture = rmm_test::install_capture();
  const std::string table =
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "/dev/fuse /mnt/fuse fuse.sshfs rw 0 0\n"
      "sshfs#me@host: /mnt/ssh fuse.sshfs rw 0 0\n"
      "server:/export /net nfs4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/hung\\040disk ext4 rw 0 0\n";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> calls;
  const telemetry::StatFn stat =
      [&](const std::string& mount) -> std::optional<telemetry::VolumeSize> {
    {
      std::unique_lock lock(mu);
      ++calls[mount];
      if (mount == "/media/hung disk") cv.wait(lock, [&] { return release; });
    }
    return telemetry::VolumeSize{1000, 400};
  };
  const auto pass = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto mounts = telemetry::read_mounts(table, stat, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    return mounts;
  };
  auto first = pass();
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].total_bytes, 1000u);
  EXPECT_EQ(first[5].mount, "/media/hung disk");
  EXPECT_EQ(first[5].total_bytes, 0u);
  EXPECT_TRUE(capture->has(
      {"WARN pelm_rmm::telemetry", "telemetry sample stalled", "mount=/media/hung disk"}))
      << capture->dump();
  // Only the local disk file systems were asked.
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls.size(), 2u);
  }
  // While it hangs the mount is left out without a second helper.
  auto second = pass();
  EXPECT_EQ(second[0].total_bytes, 1000u);
  EXPECT_EQ(second[5].total_bytes, 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls["/media/hung disk"], 1);
    EXPECT_EQ(calls["/"], 2);
    release = true;
  }
  cv.notify_all();
  // Once it answers, it is asked again.
  std::vector<telemetry::MountEntry> third;
  for (int i = 0; i < 100; ++i) {
    third = pass();
    if (third[5].total_bytes != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(third[5].total_bytes, 1000u);
  EXPECT_EQ(telemetry::select_volumes(third).size(), 2u);
  pelm_base::log::reset_for_tests();
}

TEST(HostSampler, ApfsVolumesOfOneContainerShareAKey) {
  using M = telemetry::MountEntry;
  for (bool root_first : {true, false}) {
    SCOPED_TRACE(root_first);
    std::vector<M> mounts = {
        {"/dev/disk3s1", "/System/Volumes/Data", "apfs", false, 500, 100},
        {"/dev/disk3s1s1", "/", "apfs", true, 500, 20},  // the sealed system volume
        {"/dev/disk3s5", "/System/Volumes/VM", "apfs", false, 500, 1},
        {"/dev/disk4s2", "/Volumes/Stick", "msdos", false, 8, 1},
        {"/dev/disks1", "/odd", "apfs", false, 9, 1},
    };
    if (root_first) std::swap(mounts[0], mounts[1]);
    auto v = telemetry::select_volumes(mounts);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].mount, "/odd");  // disks1: cut to "disk", then "k" stops the cuts
    EXPECT_EQ(v[1].mount, "/");     // disk3
    EXPECT_EQ(v[1].used_bytes, 20u);
    EXPECT_EQ(v[2].mount, "/Volumes/Stick");  // disk4s2: not APFS, kept whole
  }
}

pmon::ProcessSnapshot busy(std::uint32_t pid, float cpu, std::uint32_t window_ms) {
  pmon::ProcessSnapshot s;
  s.sample_window_ms = window_ms;
  s.taken_at = telemetry::UtcTime(std::chrono::seconds(1714564807));
  pmon::Process p;
  p.pid = pid;
  p.name = "spin";
  p.cpu_percent = cpu;
  p.command_line = std::vector<std::string>{"spin", "-x"};
  s.processes.push_back(p);
  return s;
}

TEST(ProcessCpuDetector, HoldCooldownAndBounds) {
  EXPECT_DOUBLE_EQ(telemetry::detect::ProcessCpu(0.01, 0, 0).threshold(), 5.0);
  EXPECT_DOUBLE_EQ(telemetry::detect::ProcessCpu(100, 0, 0).threshold(), 6400.0);
  EXPECT_EQ(telemetry::detect::ProcessCpu(0.9, 0, 0).hold(), 1s);

  // Hold 60 s, scans 10 s apart over 10-second windows: the sixth over
  // observation raises the event, with 60 seconds held.
  telemetry::detect::ProcessCpu d(0.9, 60, 300);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(d.observe(busy(42, 95, 10000), t0 + std::chrono::seconds(10 * i)).empty()) << i;
  }
  auto events = d.observe(busy(42, 95, 10000), t0 + 50s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "process_cpu");
  EXPECT_EQ(events[0].taken_at, "2024-05-01T12:00:07.000Z");
  EXPECT_EQ(rmm_test::text_of(events[0].evidence),
            R"({"command_line":["spin","-x"],"core_fraction":0.95,"exe_path":null,)"
            R"("memory_rss_bytes":0,"name":"spin","pid":42,"seconds":60,"start_time":null,)"
            R"("thread_count":null,"user":null})");
  // Cooling down: quiet until 300 s after the event.
  EXPECT_TRUE(d.observe(busy(42, 95, 10000), t0 + 60s).empty());
  EXPECT_TRUE(d.observe(busy(42, 95, 10000), t0 + 340s).empty());
  EXPECT_EQ(d.observe(busy(42, 95, 10000), t0 + 350s).size(), 1u);
  // Exactly the threshold is over; below it the hold starts again.
  telemetry::detect::ProcessCpu e(0.5, 1, 0);
  EXPECT_EQ(e.observe(busy(7, 50, 2000), t0).size(), 1u);
  EXPECT_TRUE(e.observe(busy(7, 49, 2000), t0 + 1s).empty());
  EXPECT_EQ(e.observe(busy(7, 60, 0), t0 + 2s).size(), 0u);
  EXPECT_EQ(e.observe(busy(7, 60, 0), t0 + 3s).size(), 1u);
}

// Scripted probes: samples with a given CPU share, and counted scans.
struct Script {
  std::atomic<int> samples{0};
  std::atomic<int> scans{0};
  std::vector<double> cpu;  // per sample after the priming one
  telemetry::Probes probes() {
    telemetry::Probes p;
    p.sample = [this](telemetry::HostSampler&)
        -> std::expected<std::optional<telemetry::TelemetrySample>, pelm_rmm::error::ReportError> {
      const int n = samples++;
      if (n == 0) return std::optional<telemetry::TelemetrySample>();
      telemetry::TelemetrySample s;
      s.cpu_percent = static_cast<std::size_t>(n - 1) < cpu.size() ? cpu[n - 1] : 0.0;
      s.process_count = static_cast<std::uint32_t>(n);
      return s;
    };
    p.scan = [this](pmon::CpuSampler&, std::chrono::nanoseconds) {
      ++scans;
      return std::expected<pmon::ProcessSnapshot, pelm_rmm::error::ReportError>(
          pmon::ProcessSnapshot{});
    };
    p.cpus = [] { return std::optional<unsigned>(8); };
    return p;
  }
};

TEST(TelemetryLoop, GateArmsAndDisarmsScanning) {
  EXPECT_DOUBLE_EQ(telemetry::busy_gate(8), 10.0);
  EXPECT_DOUBLE_EQ(telemetry::busy_gate(std::nullopt), 80.0);
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "tele-test"));
  Script script;
  script.cpu = {10.0, 10.1, 1.0, 10.1};
  auto [tx, rx] = async::channel<telemetry::Output>(telemetry::kOutputQueue);
  proto::TelemetryDetectors detectors;
  auto loop = rt.spawn(telemetry::run(std::move(tx), 100ms, detectors, script.probes()));
  std::vector<double> seen;
  // A fifth sample comes only after the fourth's priming scan.
  for (int i = 0; i < 5; ++i) {
    auto item = rt.block_on(async::timeout(10s, rx.recv()));
    ASSERT_TRUE(item && *item);
    seen.push_back(std::get<telemetry::TelemetrySample>(**item).cpu_percent);
  }
  EXPECT_EQ(seen, (std::vector<double>{10.0, 10.1, 1.0, 10.1, 0.0}));
  // 10.0 did not arm, 10.1 did (a priming scan), 1.0 disarmed, 10.1 armed again.
  EXPECT_EQ(script.scans.load(), 2);
  rx.close();
  auto ended = rt.block_on(async::timeout(10s, loop.join()));
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(**ended);

  // Without the detector nothing is ever scanned.
  Script quiet;
  quiet.cpu = {99, 99, 99};
  auto [tx2, rx2] = async::channel<telemetry::Output>(telemetry::kOutputQueue);
  detectors.process_cpu.enabled = false;
  auto loop2 = rt.spawn(telemetry::run(std::move(tx2), 50ms, detectors, quiet.probes()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.block_on(async::timeout(10s, rx2.recv())));
  EXPECT_EQ(quiet.scans.load(), 0);
  loop2.abort();
}

TEST(TelemetryLoop, SampleFailureEndsTheLoop) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "tele-test"));
  telemetry::Probes p;
  p.sample = [](telemetry::HostSampler&)
      -> std::expected<std::optional<telemetry::TelemetrySample>, pelm_rmm::error::ReportError> {
    return std::unexpected(pelm_rmm::error::ReportError::platform("read /proc/stat: gone"));
  };
  p.cpus = [] { return std::optional<unsigned>(1); };
  auto [tx, rx] = async::channel<telemetry::Output>(telemetry::kOutputQueue);
  auto r = rt.block_on(telemetry::run(std::move(tx), 100ms, {}, std::move(p)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "platform API failed: read /proc/stat: gone");
}

class TelemetryLink : public ::testing::Test {
 protected:
  void start(telemetry::Probes probes, std::uint64_t interval_ms = 100) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(rt.executor(), fds[0]);
    ASSERT_TRUE(stream);
    worker_ipc::TelemetryRunner runner{std::move(probes)};
    served = rt.spawn(worker_ipc::serve(std::move(*stream), "t-1", std::move(runner)));
    ASSERT_TRUE(recv_frame_fd(peer));  // worker_hello
    ASSERT_TRUE(
        send_frame_fd(peer, R"({"type":"rmm_telemetry_task","task_id":"t-1","interval_ms":)" +
                                std::to_string(interval_ms) + "}"));
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    pelm_base::log::reset_for_tests();
  }
  // A script of the probes; it outlives the runtime, whose blocking threads
  // may still run a probe when a test ends.
  Script& new_script() { return scripts_.emplace_back(); }
  std::list<Script> scripts_;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "tele-link")};
  async::JoinHandle<std::expected<void, worker_ipc::Failure>> served;
  int peer = -1;
};

TEST_F(TelemetryLink, SamplesFlowUntilTheServiceCloses) {
  auto capture = rmm_test::install_capture();
  Script& script = new_script();
  start(script.probes());
  for (int i = 1; i <= 3; ++i) {
    auto f = recv_frame_fd(peer);
    ASSERT_TRUE(f);
    auto frame = proto::read_worker_frame(parse(*f));
    ASSERT_TRUE(frame) << *f;
    ASSERT_NE(frame->get_if<proto::RmmSample>(), nullptr);
    EXPECT_EQ(frame->get_if<proto::RmmSample>()->sample.process_count,
              static_cast<std::uint32_t>(i));
  }
  ::shutdown(peer, SHUT_WR);
  auto r = served.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().to_string();
  EXPECT_TRUE(capture->has({"service closed the IPC connection; ending telemetry"}));
  EXPECT_TRUE(capture->has({"starting telemetry", "interval_ms=100"}));
}

TEST_F(TelemetryLink, OversizedSampleAndServiceFramesFail) {
  Script& base = new_script();
  telemetry::Probes big = base.probes();
  // The probe is copied into every job: its count lives beside it.
  big.sample = [n = std::make_shared<int>(0)](telemetry::HostSampler&)
      -> std::expected<std::optional<telemetry::TelemetrySample>, pelm_rmm::error::ReportError> {
    if ((*n)++ == 0) return std::optional<telemetry::TelemetrySample>();
    telemetry::TelemetrySample s;
    for (int i = 0; i < 2000; ++i)
      s.volumes.push_back({"/mnt/volume-" + std::to_string(i), "ext4", 1, 2});
    return s;
  };
  start(std::move(big));
  auto r = served.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().to_string().starts_with("send telemetry frame: IPC frame length "))
      << r->error().to_string();

  ::close(peer);
  Script& slow = new_script();
  start(slow.probes(), 60000);
  ASSERT_TRUE(send_frame_fd(peer, R"({"type":"rmm_task","task_id":"t-1","kind":"term"})"));
  auto r2 = served.blocking_join();
  ASSERT_TRUE(r2);
  ASSERT_FALSE(*r2);
  EXPECT_EQ(
      r2->error().to_string(),
      "unexpected service frame during telemetry: RmmTask { task_id, kind, params, context }");
}

}  // namespace
