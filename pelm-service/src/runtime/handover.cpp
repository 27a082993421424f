// Hand-over to the installed service: the portable instance gets a one-time
// hand-over token from the registration gateway, leaves it with the gateway
// address in "handover.bin" beside its device file, and runs the elevated
// self-install behind the administrator prompt; and the install_result
// frame that tells the launcher how it went.
#include "pelm-service/src/runtime/handover.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/install/handover.hpp"
#include "pelm-service/src/install/install.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
namespace json = pelm_base::json;
using pelm_base::secret::SecretString;

namespace {

constexpr std::size_t kMaxHandoverToken = 4096;
constexpr std::size_t kMaxFailureDetail = 512;
constexpr std::uint64_t kWindowProtocolVersion = 3;

constexpr std::string_view kNotRegistered =
    "This computer is not registered with ZedeVIV yet. Try again in a moment.";
constexpr std::string_view kUnreachable =
    "ZedeVIV could not be reached. Check the connection and try again.";
constexpr std::string_view kNotPrepared = "The installation could not be prepared.";
constexpr std::string_view kFailedPrefix = "The installation failed: ";

using Outcome = std::optional<std::pair<std::string, std::string>>;

Outcome failed(std::string_view message) {
  return std::make_pair(std::string("failed"), std::string(message));
}

#ifdef PELM_TEST_HOOKS
std::mutex g_source_mu;
testing::InstallSource g_source;
#endif

std::expected<std::filesystem::path, std::string> bundle_source() {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(g_source_mu);
    if (g_source) return g_source();
  }
#endif
  return install::source();
}

// POST /devices/self/handover: the token, checked for its length.
Task<registration::RegistrationResult<SecretString>> request_handover_token(
    registration::RegistrationClient client, std::string machine_enrollment_id,
    SecretString credential) {
  json::String body;
  {
    protocol::ObjectWriter o(body);
    o.u64("protocol_version", 1);
    o.text("machine_enrollment_id", machine_enrollment_id);
    o.close();
  }
  auto answer = co_await client.post("/devices/self/handover", body, credential.expose());
  credential.clear();
  auto issued =
      registration::read_gateway_response<registration::HandoverIssued>(std::move(answer));
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  SecretString token = std::move(issued->handover_token);
  if (token.empty() || token.size() > kMaxHandoverToken) {
    co_return std::unexpected(
        registration::RegistrationError::protocol("backend returned an invalid hand-over token"));
  }
  co_return token;
}

}  // namespace

#ifdef PELM_TEST_HOOKS
void testing::set_install_source(InstallSource source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}
#endif

Task<std::optional<std::pair<std::string, std::string>>> ServiceRuntime::hand_over_and_elevate() {
  // 1. The running bundle.
  auto bundle = bundle_source();
  if (!bundle) co_return failed(bundle.error());

  // 2. The enrolment, copied under the record lock only.
  std::string enrollment_id;
  SecretString credential;
  {
    auto record = co_await device->lock();
    enrollment_id = record->machine_enrollment_id;
    credential = record->machine_credential;
  }
  if (enrollment_id.empty()) co_return failed(kNotRegistered);

  // 3 and 4. The gateway and the hand-over token.
  auto client = registration_client();
  if (!client) co_return failed(kUnreachable);
  const std::string gateway_url = client->gateway_url();
  auto token =
      co_await request_handover_token(std::move(*client), enrollment_id, std::move(credential));
  if (!token) {
    PELM_WARN(kLogTarget, "no hand-over token for the install",
              {"code", registration_failure_code(token.error())},
              {"error", log::display(token.error().to_string())});
    co_return failed(kUnreachable);
  }

  // 5. The hand-over file beside the device file.
  const std::filesystem::path path = install::handover::handover_path(device->path());
  install::handover::Handover record;
  record.version = 1;
  record.token = std::move(*token);
  record.gateway_url = gateway_url;
  record.allow_insecure_ws = config->allow_insecure_ws;
  auto written = co_await install::handover::write_handover(path, std::move(record));
  if (!written) {
    PELM_WARN(kLogTarget, "the hand-over file could not be written",
              {"error", log::display(written.error().to_string())});
    co_return failed(kNotPrepared);
  }

  // 6. The elevated install, on the blocking pool.
  const auto ex = co_await async::current_executor;
  auto elevation = async::spawn_blocking(
      ex, [bundle = *bundle, path] { return install::elevate(bundle, path); });
  auto joined = co_await elevation.join();
  install::ElevateResult elevated =
      joined ? std::move(*joined)
             : install::ElevateResult(
                   std::unexpected(install::ElevateError::failed("the installation task failed")));

  // 7. Installed: the file stays for the installed service.
  if (elevated) co_return std::nullopt;

  // 8. Canceled or failed: the file goes.
  auto remove = [path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  (void)co_await async::run_blocking(remove);
  if (elevated.error().is_cancelled()) {
    co_return std::make_pair(std::string("canceled"), std::string());
  }
  const std::string& detail = elevated.error().text();
  PELM_WARN(kLogTarget, "the elevated install failed", {"error", log::display(detail)});
  std::string message(kFailedPrefix);
  message += pelm_base::text::utf8_cut(detail, kMaxFailureDetail);
  co_return failed(message);
}

Task<void> send_install_result(state::AgentHandle window, std::string status, std::string message) {
  json::String frame;
  frame.reserve(128);
  {
    protocol::ObjectWriter o(frame);
    o.text("type", "install_result");
    o.u64("protocol_version", kWindowProtocolVersion);
    o.text("status", status);
    o.text("message", message);
    o.close();
  }
  if (frame.size() > protocol::kWindowFrameMaxBytes) {
    pelm_base::secret::wipe(frame);
    co_return;
  }
  // A window that cannot take it (gone, or its queue full) does not get it.
  (void)co_await send_window_command(std::move(window), outbound_frame(std::move(frame)));
}

}  // namespace pelm_service::runtime
