// The service's decoders of what agents and windows send, on any JSON value,
// and the clipboard bridge check for every role. A record that decodes is
// written again by the agent's writer and must decode to the same values;
// the canonical Base64 test must agree with a plain decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/clipboard_bridge.hpp"

namespace {

namespace json = pelm_base::json;
namespace agent = pelm_agent::service_ipc::protocol;
namespace service = pelm_service::protocol;

json::Value reparse(const agent::Written& w) {
  PELM_FUZZ_CHECK(w.has_value());
  auto v = json::parse(std::string_view(w->data(), w->size()));
  PELM_FUZZ_CHECK(v.has_value());
  return std::move(*v);
}

// Decodes standard padded Base64 and encodes it again; none when it does
// not decode.
std::optional<std::string> decode_encode(std::string_view text) {
  static constexpr std::string_view a =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad != 0) return std::nullopt;
      const std::size_t v = a.find(c);
      if (v == std::string_view::npos) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    bytes += static_cast<char>(n >> 16);
    if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) bytes += static_cast<char>(n & 0xff);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t k = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      n = (n << 8) | (j < k ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    }
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += k > 1 ? a[(n >> 6) & 63] : '=';
    out += k > 2 ? a[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The Base64 rule on the raw text.
  const std::optional<std::size_t> n = service::canonical_base64_length(text);
  const std::optional<std::string> round = decode_encode(text);
  PELM_FUZZ_CHECK(n.has_value() == (round.has_value() && *round == text));
  if (n)
    PELM_FUZZ_CHECK(*n == text.size() / 4 * 3 - (text.ends_with("==")  ? 2
                                                 : text.ends_with("=") ? 1
                                                                       : 0));

  auto value = json::parse(text);
  if (!value) return 0;
  const json::Value& v = *value;

  // One definition serves both ends, so a decoded record goes back to the
  // agent's writer as it is.
  if (auto m = service::decode_attempt_status(v)) {
    auto back = service::decode_attempt_status(reparse(agent::write_attempt_status(*m)));
    PELM_FUZZ_CHECK(back && back->communication_attempt_id == m->communication_attempt_id &&
                    back->status == m->status &&
                    back->reason.value_or("") == m->reason.value_or(""));
  }
  if (auto m = service::decode_quick_gate(v)) {
    auto back = service::decode_quick_gate(reparse(agent::write_quick_gate(*m)));
    PELM_FUZZ_CHECK(back && back->kind == m->kind &&
                    back->password.expose() == m->password.expose());
  }
  if (auto m = service::decode_permission_state(v)) {
    auto back = service::decode_permission_state(reparse(agent::write_permission_state(*m)));
    PELM_FUZZ_CHECK(back && back->screen_recording == m->screen_recording &&
                    back->accessibility == m->accessibility &&
                    back->restart_required == m->restart_required);
  }
  if (auto m = service::decode_register_in_token(v)) {
    auto back = service::decode_register_in_token(reparse(agent::write_register_in_token(*m)));
    PELM_FUZZ_CHECK(back && back->gateway_url == m->gateway_url &&
                    back->registration_token.expose() == m->registration_token.expose() &&
                    back->authorization.expose() == m->authorization.expose());
  }
  (void)service::decode_get_register_id(v);
  if (auto m = service::decode_set_unattended(v)) {
    auto back = service::decode_set_unattended(reparse(agent::write_set_unattended(*m)));
    PELM_FUZZ_CHECK(back && back->password.expose() == m->password.expose() &&
                    back->authorization.expose() == m->authorization.expose() &&
                    back->elevated_pid == m->elevated_pid);
  }
  (void)service::decode_install(v);
  if (auto m = service::decode_disconnect(v)) {
    auto back = service::decode_disconnect(reparse(agent::write_disconnect(*m)));
    PELM_FUZZ_CHECK(back && back->service_connection_id == m->service_connection_id);
  }
  if (auto m = service::decode_window_reply(v)) {
    auto back = service::decode_window_reply(reparse(agent::write_window_reply(*m)));
    PELM_FUZZ_CHECK(back && back->is_join() == m->is_join() && back->request_id == m->request_id &&
                    back->accept == m->accept);
  }
  if (auto m = service::decode_clipboard_bridge_event(v)) {
    for (std::string_view role :
         {"rc", "clipboard", "launcher", "permissions", "registration", ""}) {
      auto ok = pelm_service::ipc::validate_clipboard_bridge_event(role, *m);
      if (ok && m->event == "frame") {
        const auto bytes = service::canonical_base64_length(m->payload_base64);
        PELM_FUZZ_CHECK(bytes && *bytes >= 1 && *bytes <= 65536);
      }
      if (ok && m->fail_attempt) PELM_FUZZ_CHECK(role == "clipboard" && m->event == "close");
    }
  }
  return 0;
}
