// An administrator prompt with scripted answers that records every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux-host/facilities/pkexec/admin_prompt.hpp"

namespace linux_host::admin_prompt {

// Scripted answers. Each call answers with its status from the script; an
// execution that succeeds runs the tool directly (the tests that use it run
// as root) unless the script gives the output to answer with.
struct FixtureScript {
  std::int32_t create_status = kStatusSuccess;
  std::int32_t copy_rights_status = kStatusSuccess;
  std::int32_t execute_status = kStatusSuccess;
  std::optional<std::string> output;  // answer with this instead of running the tool

  static FixtureScript approve() { return {}; }
  static FixtureScript deny() { return {.copy_rights_status = kStatusDenied}; }
  static FixtureScript cancel() { return {.copy_rights_status = kStatusCanceled}; }
  static FixtureScript error(std::int32_t status) { return {.create_status = status}; }
};

struct FixtureRecord {
  int created = 0;
  std::vector<RightRequest> rights;
  std::vector<std::vector<std::string>> executions;  // tool, then its arguments
  int freed = 0;
  int freed_destroying_rights = 0;
};

class FixturePrompt final : public AdminPrompt {
 public:
  explicit FixturePrompt(FixtureScript script);
  std::int32_t create(std::unique_ptr<Authorization>& out) override;
  FixtureRecord record() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace linux_host::admin_prompt
