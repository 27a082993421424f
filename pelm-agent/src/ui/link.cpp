#include "pelm-agent/src/ui/link.hpp"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "pelm-agent/src/service_ipc/protocol/hello.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/signal.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace pelm_agent::ui::link {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace framing = pelm_rmm_proto::framing;
namespace protocol = pelm_agent::service_ipc::protocol;
using namespace std::chrono_literals;

// Log calls from coroutines go through plain functions: GCC 12 mishandles
// the call site's braced field list inside a coroutine body.
void log_info(std::string_view target, std::string_view message) { PELM_INFO(target, message); }

namespace {

void log_length(std::string_view target, std::string_view message, std::uint32_t length) {
  PELM_INFO(target, message, {"length", static_cast<std::uint64_t>(length)});
}

void log_error(std::string_view target, std::string_view message, const std::string& error) {
  PELM_INFO(target, message, {"error", log::display(error)});
}

void log_delay(std::string_view target, std::string_view message, Clock::duration delay) {
  PELM_INFO(
      target, message,
      {"delay_ms", static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
}

}  // namespace

void RoleController::send_frame(Frame frame) {
  if (frame.empty() || frame.size() > kFrameCap) return;
  std::lock_guard lock(outbound_mu_);
  if (outbound_) (void)outbound_->send(std::move(frame));
}

void RoleController::install_sender(async::UnboundedSender<Frame> sender) {
  std::lock_guard lock(outbound_mu_);
  outbound_ = std::move(sender);
}

void RoleController::drop_sender() {
  std::optional<async::UnboundedSender<Frame>> old;
  {
    std::lock_guard lock(outbound_mu_);
    old.swap(outbound_);
  }
}

void RoleController::watch_stream(int fd) {
  pelm_base::MutexLock lock(stream_mu_);
  stream_fd_ = fd;
  if (fd >= 0 && stopping.load(std::memory_order_acquire)) ::shutdown(fd, SHUT_RDWR);
}

bool RoleController::begin_stop() {
  if (stopping.exchange(true, std::memory_order_acq_rel)) return false;
  drop_sender();
  pelm_base::MutexLock lock(stream_mu_);
  if (stream_fd_ >= 0) ::shutdown(stream_fd_, SHUT_RDWR);
  return true;
}

std::optional<bool> bootstrap_rule(RoleController& role, bool& authenticated,
                                   Instant bootstrap_deadline, std::string_view text,
                                   const std::optional<std::string>& expected_generation,
                                   std::string& type, bool& accepted_now) {
  accepted_now = false;
  auto peeked = protocol::peek_message_type(text);
  if (!peeked) {
    PELM_INFO(role.texts().target, role.texts().header_failed);
    return false;
  }
  type = std::move(*peeked);
  if (type == "bootstrap_accepted") {
    if (authenticated) return false;
    if (Clock::now() >= bootstrap_deadline) return false;
    auto record = protocol::read_bootstrap_accepted(text);
    if (!record) {
      PELM_INFO(role.texts().target, role.texts().bootstrap_failed,
                {"error", log::display(record.error().to_string())});
      return false;
    }
    if (record->type != "bootstrap_accepted" || record->protocol_version != 3 ||
        !expected_generation || record->os_session_generation != *expected_generation) {
      return false;
    }
    authenticated = true;
    role.connected.store(true, std::memory_order_release);
    accepted_now = true;
    return true;
  }
  if (!authenticated) return false;
  return std::nullopt;
}

Task<std::optional<std::string>> read_window_frame(LocalStream& reader, const RoleTexts& texts) {
  std::uint8_t header[4] = {};
  auto got = co_await framing::read_exact(reader, std::span<std::uint8_t>(header), false);
  if (!got) co_return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length < 1 || length > kFrameCap) {
    log_length(texts.target, texts.frame_cap, length);
    co_return std::nullopt;
  }
  std::string body(length, '\0');
  auto span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  auto filled = co_await framing::read_exact(reader, span, true);
  if (!filled) co_return std::nullopt;
  if (!pelm_base::text::is_valid_utf8(body)) co_return std::nullopt;
  co_return body;
}

Clock::duration backoff_delay(std::uint64_t attempts, Clock::duration remaining) {
  static constexpr Clock::duration kSteps[] = {2s, 5s, 10s};
  const Clock::duration step = kSteps[attempts < 2 ? attempts : 2];
  return remaining < step ? remaining : step;
}

namespace {

Task<void> write_loop(async::Receiver<Frame> rx, LocalStream writer) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(next->data()),
                                               next->size());
    auto written = co_await framing::write_frame(writer, bytes, kFrameCap);
    if (!written) break;
  }
  writer.shutdown_send();
}

// One connection attempt, bounded by 10 seconds.
Task<std::expected<LocalStream, framing::IoError>> connect_service(std::string path) {
  auto attempt = LocalStream::connect(std::move(path));
  auto r = co_await async::timeout(10s, std::move(attempt));
  if (!r) {
    co_return std::unexpected(
        framing::IoError::custom(framing::IoError::Kind::timed_out, "service connect timed out"));
  }
  co_return std::move(*r);
}

}  // namespace

Task<bool> serve_stream(LocalStream stream, std::shared_ptr<RoleController> role,
                        Instant bootstrap_deadline) {
  if (!role->session_check()) co_return false;
  auto halves = std::move(stream).split();
  if (!halves) co_return false;
  LocalStream reader = std::move(halves->first);
  role->watch_stream(reader.native_handle());
  auto [tx, rx] = async::unbounded_channel<Frame>();
  role->install_sender(tx);
  const auto ex = co_await async::current_executor;
  auto writer = async::spawn(ex, write_loop(std::move(rx), std::move(halves->second)));
  {
    const std::vector<std::string> no_capabilities;
    const std::string hello = protocol::write_agent_hello(
        "agent_hello", 3, kBuildId, std::span<const std::string>(no_capabilities),
        role->screen_refusal());
    (void)tx.send(Frame(hello.begin(), hello.end()));
    auto dropped = std::move(tx);
  }
  bool authenticated = false;
  for (;;) {
    if (role->stopping.load(std::memory_order_acquire)) break;
    std::optional<std::string> text;
    if (!authenticated) {
      auto read = read_window_frame(reader, role->texts());
      auto r = co_await async::timeout_at(bootstrap_deadline, std::move(read));
      if (!r) break;
      text = std::move(*r);
    } else {
      text = co_await read_window_frame(reader, role->texts());
    }
    if (!text) break;
    const bool keep = role->handle_message(authenticated, bootstrap_deadline, *text);
    pelm_base::secret::secure_zero(text->data(), text->size());
    if (!keep) {
      log_info(role->texts().target, role->texts().protocol_violation);
      break;
    }
  }
  role->unwatch_stream();
  role->connected.store(false, std::memory_order_release);
  role->drop_sender();
  role->end_of_session();
  writer.abort();
  co_return authenticated;
}

Task<void> watch_sigterm(std::shared_ptr<RoleController> role) {
  const auto ex = co_await async::current_executor;
  auto signals = async::Signals::listen(ex, {SIGTERM});
  if (!signals) co_return;
  (void)co_await signals->recv();
  role->stop();
}

Task<void> socket_ipc_loop(std::shared_ptr<RoleController> role, std::string endpoint,
                           std::uint64_t bootstrap_timeout_ms, bool start_sigterm_watcher) {
  if (start_sigterm_watcher) {
    const auto ex = co_await async::current_executor;
    async::spawn(ex, watch_sigterm(role));
  }
  const Instant deadline = Clock::now() + std::chrono::milliseconds(bootstrap_timeout_ms);
  std::uint64_t attempts = 0;
  for (;;) {
    if (role->stopping.load(std::memory_order_acquire)) break;
    if (Clock::now() >= deadline) break;
    auto connecting = connect_service(endpoint);
    auto connected = co_await async::timeout_at(deadline, std::move(connecting));
    if (connected && !*connected) {
      log_error(role->texts().target, role->texts().connect_failed, connected->error().to_string());
    } else if (connected) {
      auto session = serve_stream(std::move(**connected), role, deadline);
      const bool accepted = co_await std::move(session);
      if (role->stopping.load(std::memory_order_acquire)) break;
      if (accepted) {
        log_info(role->texts().target, role->texts().accepted_lost);
        break;
      }
    }
    if (role->stopping.load(std::memory_order_acquire)) break;
    const Instant now = Clock::now();
    if (now >= deadline) break;
    const auto delay = backoff_delay(attempts, deadline - now);
    attempts += 1;
    log_delay(role->texts().target, role->texts().next_attempt, delay);
    const Instant next = now + delay;
    bool stop = false;
    while (Clock::now() < next) {
      if (role->stopping.load(std::memory_order_acquire)) {
        stop = true;
        break;
      }
      const auto left = next - Clock::now();
      co_await async::sleep(left < Clock::duration(100ms) ? left : Clock::duration(100ms));
    }
    if (stop) break;
  }
  role->final_exit();
}

void fatal(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::abort();
}

void run_on_link_runtime(const RoleTexts& texts, std::function<Task<void>()> body) {
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(async::RuntimeOptions::current_thread(std::string(texts.thread_name)));
  } catch (const std::exception&) {
    fatal(texts.runtime_failed);
  }
  runtime->block_on(body());
  runtime->shutdown();
}

}  // namespace pelm_agent::ui::link
