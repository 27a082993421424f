// The launchctl stand-in's domains, job records and process facts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "linux-host/programs/launchd/domain.hpp"
#include "linux-host/programs/launchd/process.hpp"
#include "linux-host/programs/launchd/record.hpp"

namespace launchd = linux_host::launchd;

namespace {

TEST(LaunchdDomain, ParsesDomainsAndServiceTargets) {
  struct Case {
    std::string text;
    bool is_domain;
    std::optional<launchd::Domain> domain;
    std::string label;
  };
  const Case cases[] = {
      {"system", true, launchd::Domain::system(), ""},
      {"gui/501", true, launchd::Domain::gui(501), ""},
      {"gui/0", true, launchd::Domain::gui(0), ""},
      {"gui/4294967294", true, launchd::Domain::gui(4294967294u), ""},
      {"gui/4294967295", true, std::nullopt, ""},
      {"gui/0501", true, std::nullopt, ""},
      {"gui/+5", true, std::nullopt, ""},
      {"gui/", true, std::nullopt, ""},
      {"user/501", true, std::nullopt, ""},
      {"system/com.zedeviv.service", false, launchd::Domain::system(), "com.zedeviv.service"},
      {"gui/501/com.zedeviv.remote-agent.u501.iabc", false, launchd::Domain::gui(501),
       "com.zedeviv.remote-agent.u501.iabc"},
      // A label is everything after the domain, slashes included.
      {"system/a/b", false, launchd::Domain::system(), "a/b"},
      {"system/", false, std::nullopt, ""},
      {"gui/501/", false, std::nullopt, ""},
      {"gui/501", false, std::nullopt, ""},
      {"gui/x/label", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.is_domain) {
      EXPECT_EQ(launchd::parse_domain(c.text), c.domain);
    } else {
      const auto target = launchd::parse_service_target(c.text);
      ASSERT_EQ(target.has_value(), c.domain.has_value());
      if (target) {
        EXPECT_EQ(target->first, *c.domain);
        EXPECT_EQ(target->second, c.label);
        EXPECT_EQ(target->first.service_target(target->second), c.text);
      }
    }
  }
}

TEST(LaunchdDomain, NotFoundTextIsLaunchds) {
  EXPECT_EQ(launchd::service_not_found_text(launchd::Domain::system(), "com.zedeviv.service"),
            "Could not find service \"com.zedeviv.service\" in domain for system");
  EXPECT_EQ(launchd::service_not_found_text(launchd::Domain::gui(501), "x"),
            "Could not find service \"x\" in domain for user gui: 501");
  EXPECT_EQ(launchd::Domain::gui(501).directory_name(), "gui-501");
  EXPECT_EQ(launchd::Domain::login_window().directory_name(), "loginwindow");
}

TEST(LaunchdRecord, RoundTripsAnyBytes) {
  launchd::JobRecord r;
  r.label = "com.zedeviv.service";
  r.domain = "system";
  r.plist_path = "/Library/LaunchDaemons/a b%c.plist";
  r.program = "/opt/z\xff\xfe/zedeviv";
  r.arguments = {"/opt/z\xff\xfe/zedeviv", "--config", "line\nbreak=x", "", "service"};
  r.uid = 501;
  r.keep_alive = true;
  r.exit_timeout_ms = 3000;
  r.supervisor = {1234, 99887766};
  r.job = {1240, 99887790};
  r.runs = 3;
  r.last_exit_status = 256;
  r.state = "running";
  const std::string text = launchd::encode_record(r);
  // One field per line: no value may break the line structure.
  EXPECT_EQ(text.find("line\n"), std::string::npos);
  auto back = launchd::decode_record(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);

  launchd::JobRecord empty;
  empty.label = "x";
  auto e = launchd::decode_record(launchd::encode_record(empty));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, empty);
  EXPECT_FALSE(e->last_exit_status.has_value());
}

TEST(LaunchdRecord, RefusesDamagedRecords) {
  EXPECT_FALSE(launchd::decode_record("pid=1\n").has_value());  // no label
  EXPECT_FALSE(launchd::decode_record("label=x\npid=abc\n").has_value());
  EXPECT_FALSE(launchd::decode_record("label=x\nnoequals\n").has_value());
  EXPECT_FALSE(launchd::decode_record("label=%4\n").has_value());
  EXPECT_FALSE(launchd::decode_record("label=%zz\n").has_value());
  EXPECT_TRUE(launchd::decode_record("label=x\nfuture_key=1\n").has_value());
  // A negative process id would name a process group, or every process, to
  // the kill of a later stop.
  EXPECT_FALSE(launchd::decode_record("label=x\npid=-1\n").has_value());
  EXPECT_FALSE(launchd::decode_record("label=x\nsupervisor_pid=-42\n").has_value());
  EXPECT_TRUE(launchd::decode_record("label=x\npid=0\nsupervisor_pid=0\n").has_value());
}

TEST(LaunchdRecord, FileNamesStayInTheirDirectory) {
  EXPECT_EQ(launchd::record_file_name("com.zedeviv.service"), "com.zedeviv.service.job");
  EXPECT_EQ(launchd::record_file_name("../../etc/passwd"), "%2E.%2F..%2Fetc%2Fpasswd.job");
  EXPECT_EQ(launchd::record_file_name(".hidden"), "%2Ehidden.job");
  EXPECT_EQ(launchd::record_file_name("a b"), "a%20b.job");
  for (const char* label : {"a/b", "..", "/", "x\ny"}) {
    EXPECT_EQ(launchd::record_file_name(label).find('/'), std::string::npos) << label;
    EXPECT_FALSE(launchd::record_file_name(label).starts_with(".")) << label;
  }
}

TEST(LaunchdProcess, ParsesStatLinesWithOddCommandNames) {
  const std::string fields_after =
      " S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  auto st = launchd::parse_proc_stat("4321 (we ird) (name)" + fields_after);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 4321);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->pgrp, 1234);
  EXPECT_EQ(st->start, 987654u);
  EXPECT_FALSE(launchd::parse_proc_stat("4321 (x) S 1 2").has_value());
  EXPECT_FALSE(launchd::parse_proc_stat("garbage").has_value());
}

TEST(LaunchdProcess, KnowsItselfAndNotAReusedPid) {
  auto self = launchd::process_ref(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(launchd::is_alive(*self));
  EXPECT_TRUE(launchd::is_alive({::getpid(), 0}));
  EXPECT_FALSE(launchd::is_alive({::getpid(), self->start + 1}));
  EXPECT_FALSE(launchd::is_alive({0, 0}));
}

TEST(LaunchdProcess, AZombieCountsAsGone) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Not reaped yet: a zombie until waitpid below.
  for (int i = 0; i < 500; ++i) {
    auto st = launchd::read_proc_stat(pid);
    if (st && st->state == 'Z') break;
    ::usleep(2000);
  }
  ASSERT_EQ(launchd::read_proc_stat(pid)->state, 'Z');
  EXPECT_FALSE(launchd::process_ref(pid).has_value());
  EXPECT_FALSE(launchd::is_alive({pid, 0}));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
