// The window roles' link to the service: one thread with a current-thread
// run time that connects (with retry, bounded by the bootstrap time-out) or
// serves the in-process stream, sends the hello, hands every frame to the
// role and carries the role's frames out through a queue and a writer task.
// The three roles share this code; RoleTexts holds what differs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"

namespace pelm_agent::ui::link {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::LocalStream;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
// An outbound frame's text; wiped when released (passwords, tokens).
using Frame = pelm_base::secret::WipedString;

// Frames of a window link are 1..8192 bytes in both directions.
inline constexpr std::size_t kFrameCap = 8192;
inline constexpr std::string_view kBuildId = "pelm-agent-rs/0.2.0";

struct RoleTexts {
  std::string_view target;
  std::string_view thread_name;
  std::string_view spawn_failed;
  std::string_view runtime_failed;
  std::string_view frame_cap;
  std::string_view protocol_violation;
  std::string_view connect_failed;
  std::string_view next_attempt;
  std::string_view accepted_lost;
  std::string_view header_failed;
  std::string_view bootstrap_failed;
};

// The values a window role was started with.
struct RoleConfig {
  std::string service_endpoint;
  std::string agent_instance_id;
  std::string os_session_id;
  std::string os_session_generation;
  std::string role;
  std::uint64_t bootstrap_timeout_ms = 0;
};

// What the link needs of a role's controller.
class RoleController {
 public:
  explicit RoleController(const RoleTexts& texts) : texts_(texts) {}
  virtual ~RoleController() = default;
  RoleController(const RoleController&) = delete;
  RoleController& operator=(const RoleController&) = delete;

  const RoleTexts& texts() const { return texts_; }

  std::atomic<bool> stopping{false};
  std::atomic<bool> connected{false};

  // Queues a frame of 1..8192 bytes while a session's sender is there;
  // drops it otherwise, without a report.
  void send_frame(Frame frame);
  // Session start: a new sender replaces any earlier one.
  void install_sender(pelm_base::async::UnboundedSender<Frame> sender);
  // Session end and stop: drops the sender (the queue closes).
  void drop_sender();
  // The socket of the session being served (-1: none). A stop shuts it
  // down, so that a read waiting for the service's next frame ends at once
  // instead of keeping the process alive until the service writes or
  // closes.
  void watch_stream(int fd);
  void unwatch_stream() { watch_stream(-1); }

  // True when the window runs in the session it was started for (logs its
  // own lines).
  virtual bool session_check() = 0;
  // Why this desktop withholds the screen from the window's process
  // whatever a person grants (KWin without the desktop entry), for the
  // hello; empty when it does not.
  virtual std::string screen_refusal() { return {}; }
  // One frame; false breaks the protocol.
  virtual bool handle_message(bool& authenticated, Instant bootstrap_deadline,
                              std::string_view text) = 0;
  // Role clean-up once a session ended (after `connected` and the sender).
  virtual void end_of_session() {}
  // The role's last act before the link completes.
  virtual void final_exit() = 0;
  virtual void stop() = 0;

 protected:
  // The first call sets `stopping` and drops the sender and gives true;
  // later calls give false.
  bool begin_stop();

 private:
  const RoleTexts& texts_;
  std::mutex outbound_mu_;
  std::optional<pelm_base::async::UnboundedSender<Frame>> outbound_;
  pelm_base::Mutex stream_mu_;
  int stream_fd_ PELM_GUARDED_BY(stream_mu_) = -1;
};

// The bootstrap rule. A result when the rule decides the frame (an
// unreadable header, any bootstrap answer, another type before
// acceptance); nothing when the role's own handling follows, with `type`
// set. `accepted_now` tells the caller that this frame was the acceptance.
std::optional<bool> bootstrap_rule(RoleController& role, bool& authenticated,
                                   Instant bootstrap_deadline, std::string_view text,
                                   const std::optional<std::string>& expected_generation,
                                   std::string& type, bool& accepted_now);

// One frame body of 1..8192 bytes as UTF-8 text; nothing on any failure
// (only a refused length is logged).
Task<std::optional<std::string>> read_window_frame(LocalStream& reader, const RoleTexts& texts);

// The delay before the next attempt: 2 s, 5 s, then 10 s, cut to what is
// left of the budget.
Clock::duration backoff_delay(std::uint64_t attempts, Clock::duration remaining);

// One session over a connected stream; true when it had been accepted.
Task<bool> serve_stream(LocalStream stream, std::shared_ptr<RoleController> role,
                        Instant bootstrap_deadline);

// The socket link until the role is to stop; ends with final_exit.
// `watch_sigterm` starts the SIGTERM watcher first.
Task<void> socket_ipc_loop(std::shared_ptr<RoleController> role, std::string endpoint,
                           std::uint64_t bootstrap_timeout_ms, bool watch_sigterm = true);

// Waits for SIGTERM and stops the role.
Task<void> watch_sigterm(std::shared_ptr<RoleController> role);

// One INFO line without fields; safe to call from a coroutine.
void log_info(std::string_view target, std::string_view message);

// Writes `text` and a line feed to standard error and ends the process
// (abort): for what a window role cannot go on without.
[[noreturn]] void fatal(std::string_view text);

// Runs `body` on a current-thread run time on this thread (the link
// thread's body); a run time that cannot be built ends the process with
// the role's runtime text.
void run_on_link_runtime(const RoleTexts& texts, std::function<Task<void>()> body);

}  // namespace pelm_agent::ui::link
