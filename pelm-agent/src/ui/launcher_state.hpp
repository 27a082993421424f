// What the launcher window shows, as the launcher controller keeps it: the
// prompt queue, the last device state, the cards' messages and flags, and
// the rules that change them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "pelm-agent/src/service_ipc/protocol/window.hpp"

namespace pelm_agent::ui::launcher_state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using DeviceState = pelm_agent::service_ipc::protocol::DeviceState;
using DeviceConnection = pelm_agent::service_ipc::protocol::DeviceConnection;

// A consent or join request waiting for the person's answer.
struct Prompt {
  std::string request_id;
  std::string operator_name;
  std::string tenant_name;
  Instant deadline;
  bool is_join = false;
};

struct LauncherState {
  // The front prompt is the one shown and the one answered.
  std::deque<Prompt> prompts;
  std::string join_message;
  std::string unattended_message;
  std::string install_message;
  std::optional<DeviceState> device_state;
  // The person closed the window; hidden until something new needs them.
  bool dismissed = false;
  bool show_requested = false;
  bool permissions_missing = false;
  bool joining = false;
  bool password_editor_open = false;
  bool unattended_pending = false;
  bool installing = false;
};

// now + timeout_ms, never later than now + 900 s.
Instant prompt_deadline(Instant now, std::uint64_t timeout_ms);

// Replaces any prompt with the same request id, appends at the back and
// brings the window back.
void push_prompt(LauncherState& state, Prompt prompt);

// Takes a new device state in.
void set_device_state(LauncherState& state, DeviceState device);

// Removes every prompt whose deadline is not after `now`.
void expire_prompts(LauncherState& state, Instant now);

// Removes every prompt with this request id.
void remove_prompts(LauncherState& state, const std::string& request_id);

}  // namespace pelm_agent::ui::launcher_state
