#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/platform.hpp"
#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/hello.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::app {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace log = pelm_base::log;
namespace protocol = service_ipc::protocol;

namespace {

constexpr std::string_view kTarget = "pelm_agent::app";

}  // namespace

bool OutboundFrameCallback::operator()(json::String text) const {
  if (!*events_) return false;
  OutboundFrame frame{std::move(text)};
  auto r = (**events_).send(AppEvent(std::move(frame)));
  return r.has_value();
}

bool OutboundFrameCallback::call_once(json::String text) {
  const bool queued = (*this)(std::move(text));
  events_->reset();
  return queued;
}

OutboundFrameCallback outbound_frame_callback(EventSender events) {
  return OutboundFrameCallback(std::move(events));
}

Task<void> Connection::send_frame(std::string_view text) {
  auto written = co_await writer.write_frame(text);
  if (!written) {
    PELM_INFO(kTarget, "service frame send failed",
              {"error", log::display(written.error().to_string())});
    frame_send_failed = true;
  }
}

Task<void> Connection::write_status(std::string_view attempt_id, std::string_view status,
                                    std::string_view reason) {
  protocol::AttemptStatus record;
  record.protocol_version = kProtocolVersion;
  record.communication_attempt_id.assign(attempt_id);
  record.status.assign(status);
  record.reason.assign(reason);
  auto text = protocol::write_attempt_status(record);
  if (!text) {
    PELM_INFO(kTarget, "service frame send failed",
              {"error", log::display(text.error().to_string())});
    frame_send_failed = true;
    co_return;
  }
  co_await send_frame({text->data(), text->size()});
}

Task<void> finish_attempt_tasks(std::vector<async::JoinHandle<void>> tasks) {
  if (tasks.empty()) co_return;
  const async::Deadline limit = async::Deadline::after(kTeardownLimit);
  async::SelectRng rng;
  for (auto& task : tasks) {
    if (!task.valid()) continue;
    auto r = co_await async::select(rng, async::on(task), async::on(limit));
    if (r.index() == 1) {
      PELM_INFO(kTarget, "attempt teardown did not finish before the agent stopped",
                {"attempts", tasks.size()},
                {"timeout_ms", static_cast<std::uint64_t>(kTeardownLimit.count())});
      co_return;  // the handles go; the tasks run on until their stops end them
    }
  }
}

Task<bool> App::send_hello(Connection& conn) {
  if (bootstrap_deadline_passed()) co_return false;
  const platform::SessionContext& ctx = platform::launch_context();
  PELM_INFO(kTarget, "macOS agent session context", {"cgs_session", ctx.cgs_session},
            {"audit_session", ctx.audit_session}, {"uid", ctx.uid}, {"login_done", ctx.login_done},
            {"login_window", ctx.login_window}, {"on_console", ctx.on_console},
            {"audit_bound", ctx.audit_bound}, {"expected", log::display(os_session_id)});
  if (!ctx.matches(os_session_id)) {
    PELM_INFO(kTarget, "macOS agent process is not running in the requested CGS session");
    co_return false;
  }
  const auto capabilities = platform::hello_capabilities(role);
  const std::string refusal = role == "rc" ? platform::session_refusal() : "";
  if (!refusal.empty()) {
    PELM_INFO(kTarget, "this session cannot be served", {"reason", log::display(refusal)});
  }
  const std::string hello =
      protocol::write_agent_hello("agent_hello", kProtocolVersion, kBuildId, capabilities, refusal);
  co_await conn.send_frame(hello);
  conn.hello_sent = true;
  co_return true;
}

Task<bool> App::connect_and_listen() {
  session::StopReceiver stop = stop_rx;
  async::SelectRng rng;
  const async::Executor ex = co_await async::current_executor;

  // Connecting races the stop and, until the first acknowledgement, the
  // bootstrap deadline.
  std::optional<service_ipc::ServiceStream> stream;
  {
    auto opening = service_ipc::connect(service_endpoint);
    auto connecting = async::spawn(ex, std::move(opening));
    const async::Deadline deadline(bootstrap_deadline);
    const bool bounded = !authenticated_once;
    auto r = co_await async::select(rng, async::on(connecting), async::on(stop),
                                    async::enabled(bounded, async::on(deadline)));
    if (r.index() != 0) {
      connecting.abort();
      co_return false;
    }
    auto& joined = std::get<0>(r);
    if (!joined || !*joined) {
      const std::string error = joined ? joined->error().to_string() : joined.error().to_string();
      PELM_INFO(kTarget, "service socket connect failed", {"error", log::display(error)});
      co_return false;
    }
    stream.emplace(std::move(**joined));
  }
  PELM_INFO(kTarget, "service socket connected", {"endpoint", log::display(service_endpoint)});
  auto halves = std::move(*stream).split();
  stream.reset();
  if (!halves) {
    PELM_INFO(kTarget, "service socket connect failed",
              {"error", log::display(halves.error().to_string())});
    co_return false;
  }
  service_ipc::ServiceReader reader = std::move(halves->first);
  auto [events_tx, events_rx] = async::unbounded_channel<AppEvent>();
  std::optional<Connection> conn;
  conn.emplace(std::move(halves->second), std::move(events_tx));

  const bool hello = co_await send_hello(*conn);
  if (!hello) {
    PELM_INFO(kTarget, "local session context refused, closing local socket");
    co_return false;
  }

  std::optional<std::string> reason;
  using ReadHandle = async::JoinHandle<std::expected<std::string, service_ipc::IoError>>;
  std::optional<ReadHandle> reading;
  if (conn->frame_send_failed) reason = "frame send failed";

  bool violation = false;
  while (!reason && !violation) {
    // Until the first acknowledgement a read is bounded by the bootstrap
    // deadline, as the flag stands when the read starts.
    const bool read_bounded = !authenticated_once;
    const async::Deadline deadline(bootstrap_deadline);
    {
      auto read = reader.read_frame();
      reading.emplace(async::spawn(ex, std::move(read)));
    }
    for (;;) {
      auto r =
          co_await async::select(rng, async::on(*reading), async::on(stop), async::on(events_rx),
                                 async::enabled(read_bounded, async::on(deadline)));
      if (r.index() == 0) {
        auto& joined = std::get<0>(r);
        reading.reset();
        if (!joined) {
          reason = joined.error().to_string();
          break;
        }
        if (!*joined) {
          reason = joined->error().to_string();
          break;
        }
        const std::string text = std::move(**joined);
        const bool handled = co_await handle_service_message(*conn, text);
        if (!handled) {
          PELM_INFO(kTarget, "service protocol violation, closing local socket");
          violation = true;
        } else if (conn->frame_send_failed) {
          reason = "frame send failed";
        }
        break;
      }
      if (r.index() == 1) {
        reason = "stop requested";
        break;
      }
      if (r.index() == 3) {
        reason = "bootstrap deadline expired";
        break;
      }
      auto& event = std::get<2>(r);
      if (event) {
        if (auto* finished = std::get_if<AttemptFinished>(&*event)) {
          co_await handle_attempt_finished(*conn, std::move(*finished));
        } else if (auto* expired = std::get_if<LeaseExpired>(&*event)) {
          co_await handle_lease_expired(*conn, std::move(*expired));
        } else {
          auto& frame = std::get<OutboundFrame>(*event);
          co_await conn->send_frame({frame.text.data(), frame.text.size()});
          pelm_base::secret::wipe(frame.text);
        }
      }
      if (conn->frame_send_failed) {
        reason = "service socket cancelled by the agent";
        break;
      }
    }
  }
  if (reason) PELM_INFO(kTarget, "service socket stopped", {"reason", *reason});

  // Teardown.
  const bool result = conn->authenticated;
  for (auto& [id, attempt] : conn->attempts) attempt.stop_tx.raise();
  conn->attempts.clear();
  if (reading) {
    // The read uses the reader below; it ends before the reader goes.
    reading->abort();
    auto ended = co_await reading->join();
    (void)ended;
    reading.reset();
  }
  std::vector<async::JoinHandle<void>> tasks = std::move(conn->attempt_tasks);
  conn.reset();
  { service_ipc::ServiceReader closing = std::move(reader); }
  co_await finish_attempt_tasks(std::move(tasks));
  events_rx.close();
  co_return result;
}

}  // namespace pelm_agent::app
