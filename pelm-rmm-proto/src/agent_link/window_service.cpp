// The service's half: its writers of the window records.
#include "pelm-rmm-proto/src/agent_link/window.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;

namespace {

constexpr std::size_t kInitialBytes = 128;

// A record to a window: version 3, ill-formed UTF-8 written as U+FFFD.
struct Record : RecordWriter {
  explicit Record(std::string_view type) : RecordWriter(type, kProtocolVersion, kInitialBytes) {}

  // Closes the object; refuses a record above the windows' limit.
  WindowFrame finish(WindowFrameError::Kind too_large) {
    json::String text = take();
    if (text.size() > kWindowFrameMaxBytes) {
      pelm_base::secret::wipe(text);
      return std::unexpected(WindowFrameError{too_large});
    }
    return text;
  }
};

std::string_view prompt_type(PromptKind kind) {
  return kind == PromptKind::consent ? "consent_request" : "join_request";
}

std::string_view closed_type(PromptKind kind) {
  return kind == PromptKind::consent ? "consent_closed" : "join_closed";
}

}  // namespace

std::string_view WindowFrameError::to_string() const {
  switch (kind) {
    case Kind::device_state_too_large:
      return "device state frame is too large";
    case Kind::window_prompt_too_large:
      return "window prompt frame is too large";
    case Kind::registration_ui_too_large:
      return "registration UI frame is too large";
    case Kind::permissions_ui_too_large:
      return "permissions UI frame is too large";
  }
  return "window frame is too large";
}

DeviceConnection device_state_connection(std::string_view service_connection_id,
                                         std::string_view operator_name,
                                         std::string_view tenant_name) {
  return DeviceConnection{
      std::string(service_connection_id),
      std::string(pelm_base::text::utf8_cut(operator_name, kNameMaxBytes)),
      std::string(pelm_base::text::utf8_cut(tenant_name, kNameMaxBytes)),
  };
}

void sort_device_state_connections(std::vector<DeviceConnection>& connections) {
  // std::string compares bytes as unsigned char (char_traits<char>::lt).
  std::stable_sort(connections.begin(), connections.end(),
                   [](const DeviceConnection& a, const DeviceConnection& b) {
                     return a.service_connection_id < b.service_connection_id;
                   });
}

WindowFrame write_device_state(const DeviceState& s) {
  Record r("device_state");
  ObjectWriter& o = r.object;
  o.text("mode", s.mode);
  o.text("computer_id", s.computer_id);
  o.boolean("online", s.online);
  o.text("tenant_id", s.tenant_id);
  o.text("tenant_name", s.tenant_name);
  o.boolean("unattended_enabled", s.unattended_enabled);
  o.boolean("registration_token_locked", s.registration_token_locked);
  o.text("update_version", s.update_version);
  o.key("connections");
  r.out.push_back('[');
  bool first = true;
  for (const DeviceConnection& c : s.connections) {
    if (!first) r.out.push_back(',');
    first = false;
    ObjectWriter e(r.out);
    e.text("service_connection_id", c.service_connection_id);
    // Cut again (a no-op for entries made by device_state_connection).
    e.text("operator_name", pelm_base::text::utf8_cut(c.operator_name, kNameMaxBytes));
    e.text("tenant_name", pelm_base::text::utf8_cut(c.tenant_name, kNameMaxBytes));
    e.close();
    // Stop early: the record is refused anyway.
    if (r.out.size() > kWindowFrameMaxBytes) break;
  }
  r.out.push_back(']');
  return r.finish(WindowFrameError::Kind::device_state_too_large);
}

std::uint64_t timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sub = nanoseconds / 1000000u;
  if (seconds > (kMax - sub) / 1000u) return kMax;
  return seconds * 1000u + sub;
}

WindowFrame write_window_prompt(PromptKind kind, std::string_view request_id,
                                std::string_view operator_name, std::string_view tenant_name,
                                std::uint64_t timeout) {
  Record r(prompt_type(kind));
  r.object.text("request_id", request_id);
  r.object.text("operator_name", pelm_base::text::utf8_cut(operator_name, kNameMaxBytes));
  r.object.text("tenant_name", pelm_base::text::utf8_cut(tenant_name, kNameMaxBytes));
  r.object.u64("timeout_ms", timeout);
  return r.finish(WindowFrameError::Kind::window_prompt_too_large);
}

WindowFrame write_window_prompt_closed(PromptKind kind, std::string_view request_id) {
  Record r(closed_type(kind));
  r.object.text("request_id", request_id);
  return r.finish(WindowFrameError::Kind::window_prompt_too_large);
}

json::String write_unattended_result(UnattendedStatus status) {
  std::string_view code = "failed";
  std::string_view message = "The password could not be saved.";
  switch (status) {
    case UnattendedStatus::ok:
      code = "ok";
      message = "";
      break;
    case UnattendedStatus::not_installed:
      code = "not_installed";
      message = "Install ZedeVIV on this computer to use unattended access.";
      break;
    case UnattendedStatus::not_authorized:
      code = "not_authorized";
      message = "An administrator of this computer has to approve the change.";
      break;
    case UnattendedStatus::invalid_password:
      code = "invalid_password";
      message = "The password must be 8 characters or more.";
      break;
    case UnattendedStatus::failed:
      break;
  }
  Record r("unattended_result");
  r.object.text("status", code);
  r.object.text("message", message);
  return r.take();
}

json::String write_install_result(InstallOutcome outcome) {
  std::string_view code = "failed";
  std::string_view message;
  switch (outcome) {
    case InstallOutcome::ok:
      code = "ok";
      break;
    case InstallOutcome::canceled:
      code = "canceled";
      break;
    case InstallOutcome::already_running:
      message = "The installation is already running.";
      break;
    case InstallOutcome::already_installed:
      message = "ZedeVIV is already installed on this computer.";
      break;
    case InstallOutcome::not_registered:
      message = "This computer is not registered with ZedeVIV yet. Try again in a moment.";
      break;
    case InstallOutcome::unreachable:
      message = "ZedeVIV could not be reached. Check the connection and try again.";
      break;
    case InstallOutcome::not_prepared:
      message = "The installation could not be prepared.";
      break;
    case InstallOutcome::id_not_taken_over:
      message =
          "ZedeVIV was installed, but the installed service did not take over this computer's "
          "ID. Close this window and open ZedeVIV again.";
      break;
  }
  Record r("install_result");
  r.object.text("status", code);
  r.object.text("message", message);
  return r.take();
}

WindowFrame write_show_permissions() {
  Record r("show_permissions");
  return r.finish(WindowFrameError::Kind::permissions_ui_too_large);
}

WindowFrame write_registration_progress(RegistrationOperation operation) {
  Record r("registration_progress");
  r.object.text("operation",
                operation == RegistrationOperation::join ? "join" : "register_in_token");
  return r.finish(WindowFrameError::Kind::registration_ui_too_large);
}

WindowFrame write_registration_error(std::string_view code, std::string_view message) {
  Record r("registration_error");
  r.object.text("code", pelm_base::text::utf8_cut(code, kFailureCodeMaxBytes));
  r.object.text("message", pelm_base::text::utf8_cut(message, kFailureMessageMaxBytes));
  return r.finish(WindowFrameError::Kind::registration_ui_too_large);
}

WindowFrame write_registration_accepted() {
  Record r("registration_accepted");
  return r.finish(WindowFrameError::Kind::registration_ui_too_large);
}

}  // namespace pelm_rmm_proto::agent_link
