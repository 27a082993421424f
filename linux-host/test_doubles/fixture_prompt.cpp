#include "linux-host/test_doubles/fixture_prompt.hpp"

#include <mutex>
#include <utility>

namespace linux_host::admin_prompt {

struct FixturePrompt::State {
  FixtureScript script;
  mutable std::mutex mu;
  FixtureRecord record;
};

namespace {

class FixtureAuthorization final : public Authorization {
 public:
  explicit FixtureAuthorization(std::shared_ptr<FixturePrompt::State> state)
      : state_(std::move(state)) {}

  std::int32_t copy_rights(const RightRequest& request) override {
    std::lock_guard lock(state_->mu);
    state_->record.rights.push_back(request);
    return state_->script.copy_rights_status;
  }

  std::int32_t execute_with_privileges(const std::string& tool,
                                       const std::vector<std::string>& args,
                                       PrivilegedOutput& output) override {
    std::optional<std::string> scripted;
    {
      std::lock_guard lock(state_->mu);
      std::vector<std::string> call{tool};
      call.insert(call.end(), args.begin(), args.end());
      state_->record.executions.push_back(std::move(call));
      if (state_->script.execute_status != kStatusSuccess) return state_->script.execute_status;
      scripted = state_->script.output;
    }
    if (scripted) {
      output.bytes = *scripted;
      output.truncated = false;
      return kStatusSuccess;
    }
    return run_collecting(tool, args, output);
  }

  void free(bool destroy_rights) override {
    std::lock_guard lock(state_->mu);
    ++state_->record.freed;
    if (destroy_rights) ++state_->record.freed_destroying_rights;
  }

 private:
  std::shared_ptr<FixturePrompt::State> state_;
};

}  // namespace

FixturePrompt::FixturePrompt(FixtureScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

std::int32_t FixturePrompt::create(std::unique_ptr<Authorization>& out) {
  std::lock_guard lock(state_->mu);
  ++state_->record.created;
  if (state_->script.create_status != kStatusSuccess) return state_->script.create_status;
  out = std::make_unique<FixtureAuthorization>(state_);
  return kStatusSuccess;
}

FixtureRecord FixturePrompt::record() const {
  std::lock_guard lock(state_->mu);
  return state_->record;
}

}  // namespace linux_host::admin_prompt
