#include "pelm-agent/src/service_ipc/protocol/window.hpp"

#include <algorithm>
#include <utility>

#include "pelm-agent/src/service_ipc/protocol/identifier.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace json = pelm_base::json;
namespace wire = pelm_rmm_proto::framing::wire;
using wire::into;

namespace {

template <class T, class F>
WindowRead<T> read_text(std::string_view text, std::string_view expecting, F&& fields) {
  auto value = wire::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  const json::RecordShape shape{.expecting = expecting};
  T out{};
  auto r = wire::read_record(*value, shape, [&](json::RecordReader& f) { fields(f, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

WindowRead<std::vector<DeviceConnection>> read_device_connection(const json::Value& value) {
  const json::Array* list = value.if_array();
  if (list == nullptr) return std::unexpected(wire::type_error(value, "a sequence"));
  static const json::RecordShape shape{.expecting = "struct DeviceConnection"};
  std::vector<DeviceConnection> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    DeviceConnection c;
    auto r = wire::read_record((*list)[i], shape, [&](json::RecordReader& f) {
      f.required_with("service_connection_id", into(c.service_connection_id));
      f.optional_with("operator_name", into(c.operator_name));
      f.optional_with("tenant_name", into(c.tenant_name));
    });
    if (!r) {
      json::detail::prefix_field(r.error(), std::to_string(i), true);
      return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(c));
  }
  return out;
}

WindowRead<DeviceState> read_device_state(std::string_view text) {
  return read_text<DeviceState>(
      text, "struct DeviceState", [](json::RecordReader& f, DeviceState& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("mode", into(m.mode));
        f.optional_with("computer_id", into(m.computer_id));
        f.optional_with("online", into(m.online));
        f.optional_with("tenant_id", into(m.tenant_id));
        f.optional_with("tenant_name", into(m.tenant_name));
        f.optional_with("unattended_enabled", into(m.unattended_enabled));
        f.optional_with("registration_token_locked", into(m.registration_token_locked));
        f.optional_with("update_version", into(m.update_version));
        f.optional_with("connections", [&](const json::Value& v) -> json::ReadResult {
          auto list = read_device_connection(v);
          if (!list) return std::unexpected(std::move(list.error()));
          m.connections = std::move(*list);
          return {};
        });
      });
}

WindowRead<WindowPrompt> read_window_prompt(std::string_view text) {
  return read_text<WindowPrompt>(text, "struct WindowPrompt",
                                 [](json::RecordReader& f, WindowPrompt& m) {
                                   f.required_with("protocol_version", into(m.protocol_version));
                                   f.required_with("request_id", into(m.request_id));
                                   f.optional_with("operator_name", into(m.operator_name));
                                   f.optional_with("tenant_name", into(m.tenant_name));
                                   f.optional_with("timeout_ms", into(m.timeout_ms));
                                 });
}

WindowRead<WindowPromptClosed> read_window_prompt_closed(std::string_view text) {
  return read_text<WindowPromptClosed>(
      text, "struct WindowPromptClosed", [](json::RecordReader& f, WindowPromptClosed& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("request_id", into(m.request_id));
      });
}

WindowRead<UnattendedResult> read_unattended_result(std::string_view text) {
  return read_text<UnattendedResult>(
      text, "struct UnattendedResult", [](json::RecordReader& f, UnattendedResult& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("status", into(m.status));
        f.optional_with("message", into(m.message));
      });
}

WindowRead<InstallResult> read_install_result(std::string_view text) {
  return read_text<InstallResult>(text, "struct InstallResult",
                                  [](json::RecordReader& f, InstallResult& m) {
                                    f.required_with("protocol_version", into(m.protocol_version));
                                    f.required_with("status", into(m.status));
                                    f.optional_with("message", into(m.message));
                                  });
}

WindowRead<ShowPermissions> read_show_permissions(std::string_view text) {
  return read_text<ShowPermissions>(text, "struct ShowPermissions",
                                    [](json::RecordReader& f, ShowPermissions& m) {
                                      f.required_with("type", into(m.type));
                                      f.required_with("protocol_version", into(m.protocol_version));
                                    });
}

WindowRead<RegistrationProgress> read_registration_progress(std::string_view text) {
  return read_text<RegistrationProgress>(
      text, "struct RegistrationProgress", [](json::RecordReader& f, RegistrationProgress& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
        f.optional_with("operation", into(m.operation));
      });
}

WindowRead<RegistrationError> read_registration_error(std::string_view text) {
  return read_text<RegistrationError>(
      text, "struct RegistrationError", [](json::RecordReader& f, RegistrationError& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
        f.optional_with("code", into(m.code));
        f.optional_with("message", into(m.message));
      });
}

WindowRead<RegistrationAccepted> read_registration_accepted(std::string_view text) {
  return read_text<RegistrationAccepted>(
      text, "struct RegistrationAccepted", [](json::RecordReader& f, RegistrationAccepted& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
      });
}

WindowRead<RegistrationState> read_registration_state(std::string_view text) {
  return read_text<RegistrationState>(
      text, "struct RegistrationState", [](json::RecordReader& f, RegistrationState& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("gateway_url", into(m.gateway_url));
        f.optional_with("gateway_locked", into(m.gateway_locked));
        f.optional_with("registration_token_locked", into(m.registration_token_locked));
      });
}

WindowRead<RegistrationId> read_registration_id(std::string_view text) {
  return read_text<RegistrationId>(
      text, "struct RegistrationId", [](json::RecordReader& f, RegistrationId& m) {
        f.required_with("type", into(m.type));
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("agent_register_id", into(m.agent_register_id));
        f.optional_with("expires_at", into(m.expires_at));
      });
}

bool window_prompt_accepted(const WindowPrompt& prompt) {
  return identifier_valid(prompt.request_id);
}

std::uint64_t window_prompt_keep_ms(const WindowPrompt& prompt) {
  return std::min(prompt.timeout_ms, kWindowPromptMaxMs);
}

}  // namespace pelm_agent::service_ipc::protocol
