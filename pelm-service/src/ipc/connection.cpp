#include "pelm-service/src/ipc/connection.hpp"

#include <unistd.h>

#include "linux-host/facilities/proc_sys/peer_facts.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-service/src/ipc/exchange.hpp"
#include "pelm-service/src/protocol/hello.hpp"

namespace pelm_service::ipc {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
namespace log = pelm_base::log;

namespace {

constexpr std::string_view kTarget = "pelm_service::ipc";

// Reads and checks the hello and writes the answer.
Task<std::expected<protocol::AgentHello, IpcError>> bootstrap(
    LocalStream& stream, const state::AgentReservation& reservation) {
  auto body = co_await framing::read_frame(stream, framing::kAgentHelloCap);
  if (!body) co_return std::unexpected(IpcError::from_frame(body.error()));
  auto hello = protocol::read_agent_hello(*body);
  if (!hello)
    co_return std::unexpected(IpcError::from_frame(framing::FrameError::json(hello.error())));
  if (auto ok = validate_hello(*hello, reservation); !ok) co_return std::unexpected(ok.error());
  protocol::BootstrapAccepted answer;
  answer.os_session_generation = reservation.os_session_generation;
  const std::string text = protocol::write_bootstrap_accepted(answer);
  if (auto w = co_await framing::write_frame(stream, std::string_view(text), framing::kOutboundCap);
      !w) {
    co_return std::unexpected(IpcError::from_frame(w.error()));
  }
  co_return std::move(*hello);
}

}  // namespace

Task<std::expected<RegisteredAgent, state::RegistryError>> attach_authenticated_agent(
    state::AgentRegistry& registry, const state::AgentReservation& reservation, std::int32_t pid,
    std::vector<std::string> capabilities, state::OutboundSender outbound, std::string refusal) {
  const state::AgentKey key = reservation.key();
  {
    auto g = co_await registry.lock();
    auto it = g->pending.find(key);
    if (it == g->pending.end())
      co_return std::unexpected(state::RegistryError::Code::missing_agent);
    const state::AgentReservation& pending = it->second;
    if (pending.agent_instance_id != reservation.agent_instance_id ||
        (pending.launched_pid && *pending.launched_pid != pid)) {
      co_return std::unexpected(state::RegistryError::Code::reservation_conflict);
    }
    if (g->live.contains(key)) {
      co_return std::unexpected(state::RegistryError::Code::reservation_conflict);
    }
    state::AgentHandle handle{pending.agent_instance_id, pid,
                              std::move(capabilities),   std::move(refusal),
                              std::move(outbound),       pending};
    g->pending.erase(it);
    g->live.emplace(key, std::move(handle));
  }
  registry.notify_changed();
  co_return RegisteredAgent{key, reservation.agent_instance_id};
}

Task<std::optional<std::pair<state::AgentKey, state::AgentHandle>>> detach_agent(
    state::AgentRegistry& registry, std::string agent_instance_id) {
  std::optional<std::pair<state::AgentKey, state::AgentHandle>> out;
  {
    auto g = co_await registry.lock();
    for (auto it = g->live.begin(); it != g->live.end(); ++it) {
      if (it->second.agent_instance_id == agent_instance_id) {
        out.emplace(it->first, std::move(it->second));
        g->live.erase(it);
        break;
      }
    }
  }
  if (out) registry.notify_changed();
  co_return out;
}

Task<std::expected<void, IpcError>> serve_authenticated_stream(
    LocalStream stream, PeerIdentity peer, state::AgentReservation reservation,
    std::shared_ptr<state::AgentRegistry> registry, AgentIpcEventSender events,
    Clock::duration bootstrap_window) {
  if (auto ok = validate_os_peer(peer, reservation); !ok) co_return std::unexpected(ok.error());
  const auto deadline = std::min(Clock::now() + bootstrap_window, reservation.deadline);

  auto boot = co_await async::timeout_at(deadline, bootstrap(stream, reservation));
  if (!boot) co_return std::unexpected(IpcError::elapsed());
  if (!*boot) co_return std::unexpected(boot->error());
  protocol::AgentHello hello = std::move(**boot);

  auto [tx, rx] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
  const std::string screen_refusal = hello.refusal;
  auto attached = co_await attach_authenticated_agent(*registry, reservation, peer.pid,
                                                      std::move(hello.capabilities), std::move(tx),
                                                      std::move(hello.refusal));
  if (!attached) co_return std::unexpected(IpcError::from_registry(attached.error()));

  {
    AgentIpcEvent connected{AgentIpcEvent::AgentConnected{
        reservation.agent_instance_id, reservation.os_session_generation, reservation.role}};
    (void)co_await events.send(std::move(connected));
  }
  PELM_INFO(kTarget, "session agent authenticated",
            {"agent_instance_id", reservation.agent_instance_id}, {"pid", peer.pid},
            {"role", reservation.role.as_str()}, {"build_id", hello.build_id});

  auto exchanged = co_await exchange_agent_frames(
      std::move(stream), std::move(rx), events, reservation.agent_instance_id,
      reservation.os_session_generation, reservation.role, screen_refusal);

  (void)co_await detach_agent(*registry, reservation.agent_instance_id);
  {
    AgentIpcEvent gone{AgentIpcEvent::AgentDisconnected{reservation.agent_instance_id,
                                                        reservation.os_session_generation,
                                                        reservation.role, peer.pid}};
    (void)co_await events.send(std::move(gone));
  }
  co_return exchanged;
}

std::expected<PeerIdentity, IpcError> own_process_identity() {
  auto exe = linux_host::peer::process_executable(::getpid());
  if (!exe) return std::unexpected(IpcError::from_os(exe.error()));
  PeerIdentity id;
  id.executable = std::move(*exe);
  id.uid = static_cast<std::uint32_t>(::geteuid());
  id.pid = static_cast<std::int32_t>(::getpid());
  if (auto started = linux_host::peer::process_start_time(::getpid())) id.start_time = *started;
  return id;
}

namespace {

Task<void> serve_in_process(LocalStream stream, PeerIdentity peer,
                            state::AgentReservation reservation,
                            std::shared_ptr<state::AgentRegistry> registry,
                            AgentIpcEventSender events, Clock::duration bootstrap_window) {
  auto r = co_await serve_authenticated_stream(std::move(stream), std::move(peer),
                                               std::move(reservation), std::move(registry),
                                               std::move(events), bootstrap_window);
  if (!r) {
    PELM_WARN(kTarget, "the in-process launcher window's link failed.",
              {"error", log::display(r.error().to_string())});
  }
}

}  // namespace

std::expected<LocalStream, IpcError> link_window_in_process(
    const async::Executor& ex, state::AgentReservation reservation,
    std::shared_ptr<state::AgentRegistry> registry, AgentIpcEventSender events,
    Clock::duration bootstrap_window, std::optional<std::uint32_t> own_os_session) {
  auto peer = own_process_identity();
  if (!peer) return std::unexpected(peer.error());
  peer->os_session = own_os_session;
  auto pair = LocalStream::pair(ex, 65536);
  if (!pair) return std::unexpected(IpcError::from_io(pair.error()));
  async::spawn(ex,
               serve_in_process(std::move(pair->first), std::move(*peer), std::move(reservation),
                                std::move(registry), std::move(events), bootstrap_window));
  return std::move(pair->second);
}

}  // namespace pelm_service::ipc
