#include "pelm-rmm/src/streams/streams.hpp"

#include <csignal>

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/net/url.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-rmm/src/events/events.hpp"

namespace pelm_rmm::streams {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace net = pelm_base::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "pelm_rmm::streams";
constexpr std::string_view kTermTarget = "pelm_rmm::term";

net::WsOptions channel_options() {
  net::WsOptions o;
  o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAttachDeadline);
  o.close_timeout = 2000ms;
  o.user_agent = std::string(pelm_base::kWorkerUserAgent);
  o.max_message = kMaxIncoming;
  return o;
}

std::string close_rendering(const net::WsClose& close) {
  if (!close.code) return "None";
  return close.to_string();
}

struct AttachResult {
  std::string type;
  std::string status;
  std::optional<std::string> rmm_stream_id;
};

std::expected<AttachResult, std::string> read_attach_result(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  AttachResult out;
  json::RecordShape shape{.expecting = "struct ChannelAttachResult", .array_form = false};
  auto r = json::read_record(*v, shape, [&](json::RecordReader& rr) {
    rr.required("type", out.type);
    rr.required("status", out.status);
    rr.optional("rmm_stream_id", out.rmm_stream_id);
  });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

Task<std::expected<Channel, std::string>> attach_inner(std::string backend_url,
                                                       std::string channel_id, bool insecure,
                                                       std::string stream_id, std::string ticket) {
  const std::size_t sep = backend_url.find("://");
  if (sep == std::string::npos) {
    co_return std::unexpected("backend url has no scheme: " + backend_url);
  }
  const std::string_view scheme = std::string_view(backend_url).substr(0, sep);
  if (!(scheme == "wss" || (scheme == "ws" && insecure))) {
    co_return std::unexpected("backend url must be wss:// (ws:// needs allow_insecure_ws): " +
                              backend_url);
  }
  std::string url = channel_url(backend_url, channel_id);
  if (auto parsed = net::parse_url(url); !parsed) {
    co_return std::unexpected("channel url: " + parsed.error().to_string());
  }
  auto ws = co_await net::WsConnection::connect(std::move(url), channel_options());
  if (!ws) co_return std::unexpected("channel dial: " + ws.error().to_string());

  // The attach request holds the ticket: built in a buffer that is wiped.
  json::String request;
  {
    json::Object o{{"type", "channel_attach"},
                   {"protocol_version", 1},
                   {"rmm_stream_id", json::Value(stream_id)},
                   {"ticket", json::Value(ticket)}};
    if (auto w = json::write(json::Value(std::move(o)), request); !w) {
      co_return std::unexpected("channel attach send: " + w.error().to_string());
    }
  }
  const std::string_view request_text(request);
  auto sent = co_await ws->send_text(request_text);
  if (!sent) co_return std::unexpected("channel attach send: " + sent.error().to_string());

  for (;;) {
    auto item = co_await ws->next();
    if (!item) co_return std::unexpected(std::string("channel ended during attach"));
    switch (item->kind) {
      case net::WsMessage::Kind::End:
        co_return std::unexpected(std::string("channel ended during attach"));
      case net::WsMessage::Kind::Error:
        co_return std::unexpected("channel: " + item->error.to_string());
      case net::WsMessage::Kind::Binary:
        co_return std::unexpected(std::string("backend sent binary before the attach result"));
      case net::WsMessage::Kind::Close:
        co_return std::unexpected("backend closed the channel during attach: " +
                                  close_rendering(item->close));
      case net::WsMessage::Kind::Text: {
        auto result = read_attach_result(std::string_view(item->data));
        if (!result) co_return std::unexpected("channel attach result: " + result.error());
        if (result->type == "channel_attach_result" && result->status == "paired") {
          if (result->rmm_stream_id && *result->rmm_stream_id == stream_id) {
            co_return std::move(*ws);
          }
          co_return std::unexpected(std::string("channel attach result names another stream"));
        }
        co_return std::unexpected("backend refused the channel attach: " + result->type + " " +
                                  result->status);
      }
    }
  }
}

}  // namespace

std::string channel_url(std::string_view backend_url, std::string_view channel_id) {
  std::string url(backend_url);
  url += "?id=";
  url += net::encode_path_segment(channel_id);
  return url;
}

Task<std::expected<Channel, std::string>> attach(std::string backend_url,
                                                 std::string communication_channel_id,
                                                 bool allow_insecure_ws, std::string stream_id,
                                                 std::string ticket) {
  auto inner = attach_inner(std::move(backend_url), std::move(communication_channel_id),
                            allow_insecure_ws, std::move(stream_id), std::move(ticket));
  auto r = co_await async::timeout(kAttachDeadline, std::move(inner));
  if (!r) co_return std::unexpected(std::string("no pairing within 35s"));
  co_return std::move(*r);
}

Task<bool> send_json(Channel& channel, const json::Value& value) {
  std::string text;
  text.reserve(128);
  if (auto w = json::write(value, text); !w) {
    PELM_WARN(kTarget, "stream frame serialize failed",
              {"error", log::display(w.error().to_string())});
    co_return false;
  }
  const std::string_view view(text);
  auto sent = co_await channel.send_text(view);
  co_return sent.has_value();
}

Task<void> close_channel(Channel& channel) { co_await channel.close(); }

Task<void> send_error(Channel& channel, tasks::TaskError error) {
  const pelm_rmm_proto::TaskResult r = std::move(error).into_result();
  json::Object o;
  o.push_back("error", json::Value(r.error.value_or("")));
  o.push_back("message", r.message ? json::Value(*r.message) : json::Value(nullptr));
  const json::Value frame(std::move(o));
  (void)co_await send_json(channel, frame);
  co_await close_channel(channel);
}

bool peer_alive(const std::optional<net::WsMessage>& item) {
  if (!item) return false;
  return item->kind == net::WsMessage::Kind::Text || item->kind == net::WsMessage::Kind::Binary;
}

Task<std::expected<void, std::string>> run(TaskKind kind, json::Value params, Channel channel) {
  std::expected<void, std::string> result;
  switch (kind) {
    case TaskKind::PmonWatch:
      result = co_await run_pmon_watch(std::move(channel), std::move(params));
      break;
    case TaskKind::EventsWatch:
      co_await run_events_watch(std::move(channel), std::move(params));
      break;
    case TaskKind::Term:
      co_await run_term(std::move(channel), std::move(params));
      break;
    default:
      co_return std::unexpected(std::string(pelm_rmm_proto::to_string(kind)) +
                                " is not a stream kind");
  }
  PELM_INFO(kTarget, "stream ended", {"kind", pelm_rmm_proto::to_string(kind)});
  co_return result;
}

// ---- pmon.watch ----------------------------------------------------------------

namespace {

struct ScanOutcome {
  pmon::CpuSampler sampler;
  std::expected<pmon::ProcessSnapshot, error::ReportError> result =
      std::unexpected(error::ReportError::unsupported());
};

}  // namespace

Task<std::expected<void, std::string>> run_pmon_watch(Channel channel, json::Value params) {
  auto read = PmonWatchParams::read(params);
  if (!read) {
    co_await send_error(channel, std::move(read.error()));
    co_return std::expected<void, std::string>{};
  }
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(read->interval_ms, 100));
  pmon::PmonView view = read->view;
  pmon::Frames frames;
  pmon::CpuSampler sampler;
  bool full_frame_due = true;
  Clock::time_point last_sample = Clock::now();
  Clock::time_point next_sample = last_sample;
  const async::Executor ex = co_await async::current_executor;
  async::SelectRng rng;

  for (;;) {
    const async::Deadline due(next_sample);
    auto r = co_await async::select(rng, async::on(channel.incoming()), async::on(due));
    if (r.index() == 0) {
      auto& item = std::get<0>(r);
      if (item && item->kind == net::WsMessage::Kind::Text) {
        const std::string_view text(item->data);
        if (auto v = view_frame(text)) {
          view = std::move(*v);
          full_frame_due = true;
          next_sample = Clock::now();
        } else {
          PELM_WARN(kTarget, "ignoring pmon watch text frame", {"frame", text});
        }
        continue;
      }
      if (peer_alive(item)) continue;
      break;
    }
    // A sample is due.
    const Clock::time_point now = Clock::now();
    const auto window =
        now > last_sample ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_sample)
                          : std::chrono::nanoseconds::zero();
    last_sample = now;
    auto job = [s = std::move(sampler), v = view, window]() mutable {
      ScanOutcome out{std::move(s)};
      out.result = pmon::list_processes(out.sampler, window, v);
      return out;
    };
    auto handle = async::spawn_blocking(ex, std::move(job));
    auto done = co_await handle.join();
    if (!done) co_return std::unexpected("task join failed: " + done.error().to_string());
    sampler = std::move(done->sampler);
    if (!done->result) {
      const std::string text = done->result.error().to_string();
      PELM_WARN(kTarget, "pmon watch sampler failed", {"error", log::display(text)});
      const json::Value frame(json::Object{{"error", json::Value(text)}});
      (void)co_await send_json(channel, frame);
      break;
    }
    const json::Value frame =
        full_frame_due ? frames.snapshot(*done->result) : frames.delta(*done->result);
    full_frame_due = false;
    const bool sent = co_await send_json(channel, frame);
    if (!sent) break;
    next_sample = Clock::now() + interval;
  }
  co_await close_channel(channel);
  co_return std::expected<void, std::string>{};
}

// ---- events.watch --------------------------------------------------------------

Task<void> run_events_watch(Channel channel, json::Value params) {
  auto read = tasks::EventsListParams::read(params);
  if (!read) {
    co_await send_error(channel, std::move(read.error()));
    co_return;
  }
  auto query = std::move(*read).into_query();
  if (!query) {
    co_await send_error(channel, std::move(query.error()));
    co_return;
  }
  const async::Executor ex = co_await async::current_executor;
  events::WatchHandle watch = events::watch(ex, std::move(*query));
  async::SelectRng rng;
  for (;;) {
    auto r = co_await async::select(rng, async::on(channel.incoming()), async::on(watch.items));
    if (r.index() == 0) {
      if (peer_alive(std::get<0>(r))) continue;
      break;
    }
    auto& item = std::get<1>(r);
    if (!item) break;
    if (auto* record = std::get_if<events::EventRecord>(&*item)) {
      const json::Value frame = events::write_event_record(*record);
      const bool sent = co_await send_json(channel, frame);
      if (!sent) break;
      continue;
    }
    const std::string text = std::get<error::ReportError>(*item).to_string();
    PELM_WARN(kTarget, "events watch failed", {"error", log::display(text)});
    const json::Value frame(json::Object{{"error", json::Value(text)}});
    (void)co_await send_json(channel, frame);
    break;
  }
  co_await close_channel(channel);
}

// ---- term ----------------------------------------------------------------------

namespace {

std::uint16_t dimension(const json::Object& o, std::string_view key, std::uint16_t fallback) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return fallback;
  if (const auto* u = v->if_u64())
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(*u, 65535));
  return fallback;
}

}  // namespace

bool PendingInput::push(term::Chunk chunk) {
  if (bytes_ + chunk.size() > kPendingInputCap) return false;
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  return true;
}

void PendingInput::flush(const async::Sender<term::Chunk>& input) {
  while (!chunks_.empty()) {
    const std::size_t size = chunks_.front().size();
    auto sent = input.try_send(std::move(chunks_.front()));
    if (sent) {
      bytes_ -= size;
      chunks_.pop_front();
      continue;
    }
    if (sent.error().is_full()) {
      chunks_.front() = std::move(sent.error().value);
      return;
    }
    // The writer job has ended: input has nowhere to go.
    chunks_.clear();
    bytes_ = 0;
    return;
  }
}

void handle_term_control(term::Session& session, std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    PELM_WARN(kTermTarget, "term text frame parse failed",
              {"error", log::display(v.error().to_string())});
    return;
  }
  const json::Object* o = v->if_object();
  const json::Value* type = o ? o->find("type") : nullptr;
  if (type != nullptr && type->is_string() && type->as_string() == "resize") {
    const std::uint16_t cols = dimension(*o, "cols", 80);
    const std::uint16_t rows = dimension(*o, "rows", 24);
    if (auto r = session.resize(rows, cols); !r) {
      PELM_WARN(kTermTarget, "term resize failed",
                {"error", log::display("pty resize: " + r.error())});
    }
    return;
  }
  auto rendered = json::write(*v);
  PELM_DEBUG(kTermTarget, "ignoring term text frame",
             {"frame", log::display(rendered ? *rendered : std::string())});
}

Task<void> run_term(Channel channel, json::Value params) {
  auto read = TermParams::read(params);
  if (!read) {
    co_await send_error(channel, std::move(read.error()));
    co_return;
  }
  const std::string shell =
      read->shell && !read->shell->empty() ? *read->shell : term::login_shell();
  const async::Executor ex = co_await async::current_executor;
  auto spawned = term::Session::spawn(ex, shell, read->rows, read->cols);
  if (!spawned) {
    const json::Value frame(json::Object{
        {"message", json::Value("spawn: " + spawned.error().to_string())}, {"type", "error"}});
    (void)co_await send_json(channel, frame);
    co_await close_channel(channel);
    co_return;
  }
  std::unique_ptr<term::Session> session = std::move(*spawned);
  PELM_INFO(kTermTarget, "term: session attached", {"shell", shell}, {"rows", read->rows},
            {"cols", read->cols});

  std::optional<std::optional<std::int32_t>> exit_code;
  bool output_open = true;
  // Operator input the terminal's queue has no room for yet. It is held
  // here, never waited for, so that output keeps flowing while the terminal
  // drains its input (a program like cat stops reading once its output is
  // not taken), and the operator's close is read however much is pasted.
  PendingInput pending;
  // Output goes first when several events are ready, but a terminal that
  // never stops printing must not keep the operator's close unread: after a
  // run of output chunks the other sources are looked at first once.
  unsigned output_run = 0;
  for (;;) {
    if (exit_code && !output_open) break;
    const bool output_yields = output_run >= kOutputRun;
    const async::Deadline idle = async::Deadline::after(500ms);
    auto r = co_await async::select_in_order(
        async::enabled(output_open && !output_yields, async::on(session->output())),
        async::enabled(!exit_code, async::on(session->exit())),
        async::enabled(!pending.empty(), session->input_room().source()),
        async::on(channel.incoming()),
        async::enabled(output_open && output_yields, async::on(session->output())),
        async::enabled(exit_code.has_value(), async::on(idle)));
    const std::size_t index = r.index();
    output_run = index == 0 ? output_run + 1 : 0;
    bool end = false;
    if (index == 0 || index == 4) {
      auto& chunk = index == 0 ? std::get<0>(r) : std::get<4>(r);
      if (!chunk) {
        output_open = false;
      } else {
        const std::span<const std::uint8_t> bytes(chunk->data(), chunk->size());
        auto sent = co_await channel.send_binary(bytes);
        if (!sent) {
          exit_code.reset();
          end = true;
        }
      }
    } else if (index == 1) {
      auto& got = std::get<1>(r);
      exit_code = got ? *got : std::optional<std::int32_t>();
    } else if (index == 2) {
      pending.flush(session->input());
    } else if (index == 3) {
      auto& item = std::get<3>(r);
      if (item && item->kind == net::WsMessage::Kind::Binary) {
        term::Chunk bytes(item->data.begin(), item->data.end());
        if (!pending.push(std::move(bytes))) {
          PELM_WARN(kTermTarget, "term input dropped: the terminal is not reading",
                    {"held_bytes", pending.bytes()});
        }
        pending.flush(session->input());
      } else if (item && item->kind == net::WsMessage::Kind::Text) {
        handle_term_control(*session, std::string_view(item->data));
      } else {
        end = true;
      }
    } else {
      end = true;
    }
    if (end) break;
  }
  if (exit_code) {
    const json::Value frame(json::Object{
        {"code", *exit_code ? json::Value(**exit_code) : json::Value(nullptr)}, {"type", "exit"}});
    (void)co_await send_json(channel, frame);
  }
  co_await close_channel(channel);
  if (!exit_code) {
    // Hang the shell up; one that does not go is killed, so that nothing of
    // the terminal outlives the stream.
    session->signal(SIGHUP);
    auto gone = co_await async::timeout(2s, session->exit().recv());
    if (!gone) session->signal(SIGKILL);
  }
  session.reset();
}

}  // namespace pelm_rmm::streams
