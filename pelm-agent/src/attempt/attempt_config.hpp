// One communication attempt as the service handed it to the agent, and the
// outcome an attempt (or a session kind) ends with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/service_ipc/protocol/clipboard_policy.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-core/src/clipboard/platform/platform.hpp"

namespace pelm_agent::session {

using pelm_base::async::Task;

// Success, or failure with a short reason text (reported to the service as
// the attempt's "error" status).
using Outcome = std::expected<void, std::string>;

inline Outcome success() { return {}; }
inline Outcome failure(std::string reason) { return std::unexpected(std::move(reason)); }

// The quick gate's link to the service connection, present when the
// attempt has a quick gate.
struct QuickGateLink {
  // Hands one complete frame text to the service connection; false when
  // the connection is gone (the text is then dropped). Any thread.
  std::function<bool(pelm_base::json::String)> sink;
  // The service's verdicts for this attempt; ends when the attempt's record
  // on the connection is gone.
  pelm_base::async::Receiver<std::string> statuses;
  // Set when the gate has queued the attempt's final status itself.
  std::shared_ptr<std::atomic<bool>> status_reported;
};

struct AttemptConfig {
  std::string communication_attempt_id;
  std::string service_connection_id;
  std::string input_authority_id;
  std::string communication_channel_id;
  // Sent once in the channel attach, then wiped.
  pelm_base::secret::SecretString agent_attach_ticket;
  std::string agent_instance_id;
  std::string gateway_url;
  std::string selected_codec;
  std::vector<std::string> granted_capabilities;
  service_ipc::protocol::ClipboardPolicy clipboard_policy;
  std::optional<service_ipc::protocol::TurnCredentials> agent_turn_service;
  std::optional<QuickGateLink> quick_gate;
  // Makes the clipboard the session's clipboard channels work on; the
  // system's pasteboard when empty.
  pelm_core::clipboard::platform::PlatformFactory clipboard_platforms;

  // Whether a granted capability has exactly these bytes.
  bool allows_capability(std::string_view capability) const;
};

// Overwrites the secret's bytes with zeros, releases its storage and
// leaves it empty.
void wipe_secret(std::string& text);
void wipe_secret(pelm_base::secret::WipedString& text);
void wipe_secret(pelm_base::secret::SecretString& text);

}  // namespace pelm_agent::session
