// The quick gate of an attempt: the operator's side answers on the channel
// (a password or a consent), the agent relays the answer to the service as
// "quick_gate", relays the service's verdict back ("ok" or
// "password_required") and, on any other verdict or when nobody answers in
// time, reports the attempt "rejected" itself and lingers briefly. The agent
// decides nothing; passwords are never logged and are wiped once handed on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::session {

struct QuickGateTimes {
  // For the operator side's next gate frame, from the start and after each
  // "password_required".
  std::chrono::milliseconds client_wait{60000};
  // For the service's verdict, from each relayed gate frame.
  std::chrono::milliseconds verdict_wait{75000};
  // At most this long on the channel after a "rejected" was queued.
  std::chrono::milliseconds linger{10000};
};

// A text from the operator side at the gate.
struct ClientGateFrame {
  struct Auth {
    pelm_base::secret::SecretString password;  // 1 to 1024 bytes
  };
  struct Consent {};
  std::variant<Auth, Consent> answer;

  // A "quick_auth" with a password of 1 to 1024 bytes, or a "quick_consent"
  // (its password discarded); none for anything else.
  static std::optional<ClientGateFrame> parse(std::string_view text);
};

struct GatePassed {};
struct GateEnded {};
struct GateFailed {
  std::string reason;
};
using GateEnd = std::variant<GatePassed, GateEnded, GateFailed>;

Task<GateEnd> run_quick_gate(net::WsConnection& ws, std::string attempt_id, QuickGateLink& link,
                             StopReceiver stop, QuickGateTimes times = {});

// Queues {"status":..,"type":"quick_gate_result"} on the channel; a channel
// whose task has ended drops it.
void send_quick_gate_result(const net::WsConnection& ws, std::string_view status);

// Reports "rejected" with the reason through the link and lingers: the
// channel's messages are discarded until its close or end, the stop, or
// the linger time.
Task<void> reject_attempt(std::string attempt_id, std::string reason, net::WsConnection& ws,
                          QuickGateLink& link, StopReceiver stop, std::chrono::milliseconds linger);

}  // namespace pelm_agent::session
