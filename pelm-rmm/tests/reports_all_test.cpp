// The report kinds through the task executor: the combined report and its
// warnings, failures of single reports as results, a collector that
// throws, and one run of every report on this machine.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-rmm/src/reports/reports.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"
#include "pelm-rmm/tests/reports_fixture.hpp"
#include "pelm-rmm/tests/support.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace reports = pelm_rmm::reports;
namespace tasks = pelm_rmm::tasks;
using pelm_rmm_proto::TaskKind;
using reports_test::FakeRoot;
using reports_test::TestHost;

namespace hw = linux_host::hardware;

class ThrowingHost : public TestHost {
 public:
  using TestHost::TestHost;
  hw::Registry registry() const override { throw std::runtime_error("registry gone"); }
};

class ReportTasks : public ::testing::Test {
 protected:
  ReportTasks() {
    root.write("proc/stat", "btime 1740816942\n");
    root.write("proc/meminfo", "MemTotal: 1024 kB\n");
    host = std::make_shared<TestHost>(root.path());
  }
  ~ReportTasks() override { reports::set_host_for_tests(nullptr); }

  std::string run(TaskKind kind, std::string_view params = "null") {
    reports::set_host_for_tests(host);
    const json::Value p = rmm_test::parse(params);
    auto r = rt.block_on(tasks::run_query(kind, p));
    auto result =
        r ? pelm_rmm_proto::TaskResult::ok(std::move(*r)) : std::move(r.error()).into_result();
    return rmm_test::text_of(result.to_value());
  }
  static std::vector<std::string> members(const std::string& result_text) {
    std::vector<std::string> out;
    const auto v = rmm_test::parse(result_text);
    const auto* payload = v.if_object()->find("payload");
    if (payload == nullptr || payload->if_object() == nullptr) return out;
    for (const auto& m : *payload->if_object()) out.emplace_back(m.key);
    return out;
  }

  FakeRoot root;
  std::shared_ptr<TestHost> host;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "reports-test")};
};

TEST_F(ReportTasks, CombinedReportLeavesOutFailuresWithOneWarningEach) {
  auto capture = rmm_test::install_capture();
  std::string text = run(TaskKind::ReportAll);
  EXPECT_EQ(members(text),
            (std::vector<std::string>{"battery", "devices", "memory", "network", "printer",
                                      "processor", "storage", "system", "video"}))
      << text;
  EXPECT_NE(text.find(R"("status":"ok")"), std::string::npos);
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : capture->lines()) {
      if (l.find("report failed") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_EQ(warnings().size(), 1u) << capture->dump();
  EXPECT_EQ(warnings()[0], R"(WARN pelm_rmm::reports report failed report="firewall" )"
                           R"(error=not supported on this platform)");

  // Only the network collector fails besides: eight members, the firewall's
  // warning first, then the network's.
  capture = rmm_test::install_capture();
  host->interfaces_errno = EACCES;
  text = run(TaskKind::ReportAll);
  EXPECT_EQ(members(text), (std::vector<std::string>{"battery", "devices", "memory", "printer",
                                                     "processor", "storage", "system", "video"}));
  ASSERT_EQ(warnings().size(), 2u) << capture->dump();
  EXPECT_NE(warnings()[0].find(R"(report="firewall")"), std::string::npos);
  EXPECT_EQ(warnings()[1], R"(WARN pelm_rmm::reports report failed report="network" )"
                           R"(error=platform API failed: getifaddrs failed: Permission denied )"
                           R"((os error 13))");
  pelm_base::log::reset_for_tests();

  // The combined object of a run where everything failed is empty.
  auto empty = reports::write_all_reports(reports::AllReports{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty).value_or(""), "{}");
}

TEST_F(ReportTasks, SingleKindsAndTheirFailures) {
  // The payload is the report's own object; parameters are ignored.
  EXPECT_EQ(run(TaskKind::ReportPrinter, R"({"ignored":[1,2]})"),
            R"({"status":"ok","payload":{"printers":[]}})");
  EXPECT_EQ(run(TaskKind::ReportFirewall), R"({"status":"error","error":"unsupported_platform"})");
  host->interfaces_errno = EPERM;
  EXPECT_EQ(run(TaskKind::ReportNetwork),
            R"({"status":"error","error":"platform_error","message":"platform API failed: )"
            R"x(getifaddrs failed: Operation not permitted (os error 1)"})x");
  FakeRoot no_stat;
  host = std::make_shared<TestHost>(no_stat.path());
  EXPECT_EQ(run(TaskKind::ReportSystem),
            R"({"status":"error","error":"platform_error","message":"platform API failed: )"
            R"x(sysctlbyname(kern.boottime): No such file or directory (os error 2)"})x");
  // A collector that throws, without the worker's panic policy (in the
  // worker process it ends the process): a join failure of its job.
  host = std::make_shared<ThrowingHost>(root.path());
  const std::string text = run(TaskKind::ReportBattery);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"status":"error","error":"platform_error","message":"task join )"
                       R"(failed: task [0-9]+ panicked with message \\"registry gone\\""\})")))
      << text;
}

TEST(ReportsOnThisMachine, EveryReportRuns) {
  reports::set_host_for_tests(nullptr);
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "reports-real")};
  const TaskKind kinds[] = {TaskKind::ReportSystem,    TaskKind::ReportBattery,
                            TaskKind::ReportDevices,   TaskKind::ReportMemory,
                            TaskKind::ReportNetwork,   TaskKind::ReportPrinter,
                            TaskKind::ReportProcessor, TaskKind::ReportStorage,
                            TaskKind::ReportVideo,     TaskKind::ReportAll};
  for (TaskKind k : kinds) {
    SCOPED_TRACE(pelm_rmm_proto::to_string(k));
    auto r = rt.block_on(tasks::run_query(k, json::Value()));
    ASSERT_TRUE(r) << rmm_test::text_of(std::move(r.error()).into_result().to_value());
    ASSERT_TRUE(r->is_object());
    if (k == TaskKind::ReportSystem && hw::LinuxHost("/").machine_id()) {
      // A machine without a hardware id is told apart by its machine id.
      EXPECT_NE(r->if_object()->find("uid")->as_string(), pelm_rmm::util::uid_hash("macos"));
    }
    if (k == TaskKind::ReportAll) {
      // The firewall report has no source on this platform, whatever the
      // machine runs.
      EXPECT_EQ(r->if_object()->find("firewall"), nullptr);
      // This machine's disks, with the volume at "/" among them.
      const json::Value* storage = r->if_object()->find("storage");
      ASSERT_NE(storage, nullptr);
      EXPECT_NE(rmm_test::text_of(*storage).find(R"("is_startup":true)"), std::string::npos)
          << rmm_test::text_of(*storage);
      EXPECT_NE(r->if_object()->find("processor"), nullptr);
      EXPECT_NE(r->if_object()->find("memory"), nullptr);
    }
  }
}

}  // namespace
