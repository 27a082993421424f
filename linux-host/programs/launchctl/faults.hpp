// Failures that tests inject into the launchctl stand-in: the rule a run
// follows, and the seam through which the tests' build takes them (the test
// doubles' reader of <state>/faults.json, linux-host/test_doubles/
// launchctl_faults.hpp, installs itself when it is linked). The product
// build has no seam and reads no fixture.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "linux-host/programs/launchd/domain.hpp"
#include "linux-host/programs/launchd/state.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::launchctl {

struct FaultRule {
  std::string command;
  std::optional<std::string> target;
  std::optional<long long> times;
  long long delay_ms = 0;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
  std::optional<pid_t> pid;
  std::optional<long long> stays_loaded_for_prints;
};

#ifdef PELM_TEST_HOOKS
class FaultSource {
 public:
  virtual ~FaultSource() = default;
  // The first rule for `command` whose target is one of `targets` (every
  // rule without a target matches), its use counted. Called with the state
  // lock held. Errors in the fixture are reported (a test's mistake must
  // not pass as a clean run).
  virtual std::expected<std::optional<FaultRule>, std::string> take_fault(
      const launchd::StateDir& state, std::string_view command,
      std::span<const std::string> targets) = 0;
  // Whether the fixture declares `domain` gone.
  virtual std::expected<bool, std::string> domain_gone(const launchd::StateDir& state,
                                                       const launchd::Domain& domain) = 0;
};

// Puts `source` in place (it lives as long as the process); without one no
// fault is injected.
void install_fault_source(FaultSource* source);
FaultSource* fault_source();
#endif

}  // namespace linux_host::launchctl
