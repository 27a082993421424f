// The reader of a remote-control session's channel texts, which the
// operator's side sends: "signal" messages with their offer, answer and
// candidate payloads. Reading never crashes; a message that reads is written
// again by the agent's writer and reads back the same; what the session
// acts on (an answer, a candidate) is exactly what a readable signal asked
// for, and every refusal is a "signal parse: " failure of a signal message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/signal.hpp"

namespace {

namespace session = pelm_agent::session;

bool same(const session::AgentSignalPayload& a, const session::AgentSignalPayload& b) {
  return a.kind == b.kind && a.sdp == b.sdp && a.candidate == b.candidate &&
         a.sdp_mid == b.sdp_mid && a.sdp_mline_index == b.sdp_mline_index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = session::read_signal_message(text);
  if (message) {
    auto written = session::write_signal_message(message->payload);
    PELM_FUZZ_CHECK(written.has_value());
    auto again = session::read_signal_message(*written);
    PELM_FUZZ_CHECK(again.has_value());
    PELM_FUZZ_CHECK(again->type == "signal");
    PELM_FUZZ_CHECK(same(again->payload, message->payload));
  } else {
    PELM_FUZZ_CHECK(!message.error().to_string().empty());
  }

  auto type = session::read_backend_control_message(text);
  const bool is_signal = type && *type == "signal";
  auto action = session::interpret_channel_text("fuzz", text);
  if (!action) {
    PELM_FUZZ_CHECK(is_signal && !message);
    PELM_FUZZ_CHECK(action.error().starts_with("signal parse: "));
    return 0;
  }
  if (const auto* candidate = std::get_if<session::ApplyCandidate>(&*action)) {
    PELM_FUZZ_CHECK(is_signal && message && message->payload.kind == "candidate");
    PELM_FUZZ_CHECK(candidate->candidate == message->payload.candidate);
    PELM_FUZZ_CHECK(candidate->sdp_mid == message->payload.sdp_mid);
    PELM_FUZZ_CHECK(candidate->sdp_mline_index == message->payload.sdp_mline_index);
  } else if (const auto* answer = std::get_if<session::ApplyAnswer>(&*action)) {
    PELM_FUZZ_CHECK(is_signal && message && message->payload.kind == "answer");
    PELM_FUZZ_CHECK(answer->sdp == message->payload.sdp);
  } else if (is_signal && message) {
    PELM_FUZZ_CHECK(message->payload.kind != "candidate" && message->payload.kind != "answer");
  }
  return 0;
}
