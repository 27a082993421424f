// The supervising process of one loaded job.
//
// launchd itself starts, reaps and restarts the programs of its jobs. The
// stand-in is a short-lived command, so each loaded job gets a process of its
// own in launchd's place: detached from the caller (double fork, new
// session), it starts the program, reaps it, restarts it when KeepAlive asks
// for it (no sooner than ThrottleInterval after the last start), and stops it
// when asked. It writes the program's pid into the job's record at every
// start and removes the record when it ends. It is a child subreaper, so
// whatever the program leaves behind comes back to it and is reaped.
//
// Requests reach it as signals (sent by later launchctl runs):
//   SIGTERM  stop: SIGTERM to the program, SIGKILL to its process group
//            after the exit timeout, then end (bootout, unload);
//   SIGUSR1  restart: stop the program as above, then start it at once
//            (kickstart -k), or start it when it is not running;
//   SIGUSR2  start the program when it is not running (kickstart).
// When the program ends, what is left of its process group is killed, as
// launchd does. Once a second the supervisor checks that its record is still
// there and names it; a supervisor whose record is gone (its state directory
// was removed) stops its program and ends, so nothing is left running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linux-host/programs/launchctl/job_spec.hpp"
#include "linux-host/programs/launchd/domain.hpp"
#include "linux-host/programs/launchd/record.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::launchctl {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

struct LaunchPlan {
  JobSpec spec;
  launchd::Domain domain;
  Account account;
  std::vector<std::string> environment;  // "KEY=value", complete
  std::filesystem::path state_root;
  bool start_now = false;  // RunAtLoad or KeepAlive
};

struct Launched {
  launchd::ProcessRef supervisor;
  launchd::ProcessRef job;  // pid 0 when not started
  int spawn_error = 0;      // errno of a failed first start
};

// Starts the supervisor and, when the plan says so, the program; returns once
// the first start has succeeded or failed. The caller holds the state lock
// and writes the record: the supervisor touches the record only after that
// lock has been released, and ends (stopping the program) if it finds no
// record of its own then.
std::expected<Launched, std::string> launch(const LaunchPlan& plan);

}  // namespace linux_host::launchctl
