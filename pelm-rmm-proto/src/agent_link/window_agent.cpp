// The windows' half: their readers of the window records and the launcher's
// rules for a prompt.
#include "pelm-rmm-proto/src/agent_link/window.hpp"

#include <algorithm>
#include <utility>

#include "pelm-rmm-proto/src/agent_link/identifier.hpp"
#include "pelm-rmm-proto/src/agent_link/read.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
namespace wire = framing::wire;
using wire::into;

namespace {

// A window's reader of one record from the frame's text.
template <class T, class F>
Read<T> read_window_record(std::string_view text, std::string_view expecting, F&& fields) {
  const json::RecordShape shape{.expecting = expecting};
  return detail::read_frame_text<T>(text, shape, std::forward<F>(fields));
}

}  // namespace

Read<std::vector<DeviceConnection>> read_device_connection(const json::Value& value) {
  const json::Array* list = value.if_array();
  if (list == nullptr) return std::unexpected(wire::type_error(value, "a sequence"));
  static const json::RecordShape shape{.expecting = "struct DeviceConnection"};
  std::vector<DeviceConnection> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto c = detail::read_parsed<DeviceConnection>(
        (*list)[i], shape, [](json::RecordReader& f, DeviceConnection& c) {
          f.required_with("service_connection_id", into(c.service_connection_id));
          f.optional_with("operator_name", into(c.operator_name));
          f.optional_with("tenant_name", into(c.tenant_name));
        });
    if (!c) {
      json::detail::prefix_field(c.error(), std::to_string(i), true);
      return std::unexpected(std::move(c.error()));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Read<DeviceState> read_device_state(std::string_view text) {
  return read_window_record<DeviceState>(
      text, "struct DeviceState", [](json::RecordReader& f, DeviceState& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("mode", into(m.mode));
        f.optional_with("computer_id", into(m.computer_id));
        f.optional_with("online", into(m.online));
        f.optional_with("tenant_id", into(m.tenant_id));
        f.optional_with("tenant_name", into(m.tenant_name));
        f.optional_with("unattended_enabled", into(m.unattended_enabled));
        f.optional_with("registration_token_locked", into(m.registration_token_locked));
        f.optional_with("update_version", into(m.update_version));
        f.optional_with("connections", detail::nested(m.connections, read_device_connection));
      });
}

Read<WindowPrompt> read_window_prompt(std::string_view text) {
  return read_window_record<WindowPrompt>(
      text, "struct WindowPrompt", [](json::RecordReader& f, WindowPrompt& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("request_id", into(m.request_id));
        f.optional_with("operator_name", into(m.operator_name));
        f.optional_with("tenant_name", into(m.tenant_name));
        f.optional_with("timeout_ms", into(m.timeout_ms));
      });
}

Read<WindowPromptClosed> read_window_prompt_closed(std::string_view text) {
  return read_window_record<WindowPromptClosed>(
      text, "struct WindowPromptClosed", [](json::RecordReader& f, WindowPromptClosed& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("request_id", into(m.request_id));
      });
}

Read<UnattendedResult> read_unattended_result(std::string_view text) {
  return read_window_record<UnattendedResult>(
      text, "struct UnattendedResult", [](json::RecordReader& f, UnattendedResult& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("status", into(m.status));
        f.optional_with("message", into(m.message));
      });
}

Read<InstallResult> read_install_result(std::string_view text) {
  return read_window_record<InstallResult>(
      text, "struct InstallResult", [](json::RecordReader& f, InstallResult& m) {
        f.required_with("protocol_version", into(m.protocol_version));
        f.required_with("status", into(m.status));
        f.optional_with("message", into(m.message));
      });
}

Read<ShowPermissions> read_show_permissions(std::string_view text) {
  return read_window_record<ShowPermissions>(text, "struct ShowPermissions",
                                             [](json::RecordReader& f, ShowPermissions& m) {
                                               detail::read_header(f, m.type, m.protocol_version);
                                             });
}

Read<RegistrationProgress> read_registration_progress(std::string_view text) {
  return read_window_record<RegistrationProgress>(
      text, "struct RegistrationProgress", [](json::RecordReader& f, RegistrationProgress& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.optional_with("operation", into(m.operation));
      });
}

Read<RegistrationError> read_registration_error(std::string_view text) {
  return read_window_record<RegistrationError>(text, "struct RegistrationError",
                                               [](json::RecordReader& f, RegistrationError& m) {
                                                 detail::read_header(f, m.type, m.protocol_version);
                                                 f.optional_with("code", into(m.code));
                                                 f.optional_with("message", into(m.message));
                                               });
}

Read<RegistrationAccepted> read_registration_accepted(std::string_view text) {
  return read_window_record<RegistrationAccepted>(
      text, "struct RegistrationAccepted", [](json::RecordReader& f, RegistrationAccepted& m) {
        detail::read_header(f, m.type, m.protocol_version);
      });
}

Read<RegistrationState> read_registration_state(std::string_view text) {
  return read_window_record<RegistrationState>(
      text, "struct RegistrationState", [](json::RecordReader& f, RegistrationState& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("gateway_url", into(m.gateway_url));
        f.optional_with("gateway_locked", into(m.gateway_locked));
        f.optional_with("registration_token_locked", into(m.registration_token_locked));
      });
}

Read<RegistrationId> read_registration_id(std::string_view text) {
  return read_window_record<RegistrationId>(
      text, "struct RegistrationId", [](json::RecordReader& f, RegistrationId& m) {
        detail::read_header(f, m.type, m.protocol_version);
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

}  // namespace pelm_rmm_proto::agent_link
