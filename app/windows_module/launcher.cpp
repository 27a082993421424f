#include "app/windows_module/launcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "linux-host/facilities/x11/raise_windows.hpp"
#include "pelm-agent/src/ui/launcher.hpp"
#include "pelm-agent/src/ui/launcher_link.hpp"
#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/cli/panic.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/install/install.hpp"
#include "pelm-service/src/logging/logging.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace zedeviv::cli {

namespace config = pelm_service::config;
namespace logging = pelm_service::logging;
namespace runtime = pelm_service::runtime;

namespace {

constexpr std::string_view kRootRefusal =
    "the launcher is for the person at the computer; a privileged process runs `service`";

int fail(std::string_view text) {
  std::string line = "Error: ";
  line.append(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  return 1;
}

// Brings the launcher windows that the installed service runs in this
// session to the front; with none to raise, nothing happens and nothing is
// said.
void activate_running_instances() { linux_host::activation::activate_launcher_windows(); }

using ServiceCore = std::shared_ptr<runtime::ServiceRuntime>;
using Started = std::expected<ServiceCore, std::string>;
using Ran = std::expected<void, std::string>;

// The per-user configuration, or the machine one for an account without a
// usable home (the runtime then refuses it: that path is the machine
// service's), made absolute without resolving links.
std::expected<std::filesystem::path, std::string> launcher_config_path() {
  const auto user = config::ServiceConfig::user_path();
  std::filesystem::path path =
      user ? *user : std::filesystem::path(std::string(pelm_base::paths::kMachineConfig));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(pelm_base::error::os_error_text(ec.value()));
  return absolute;
}

}  // namespace

bool forward_to_launcher(pelm_agent::LauncherLinkSender& sender, runtime::InProcessWindow window) {
  // The launcher adopts its end on its own run time: it gets a descriptor of
  // its own, and the service's handle closes with the record.
  const int fd = ::fcntl(window.stream.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  return sender.send(pelm_agent::InProcessLink(
      std::move(window.agent_instance_id), std::move(window.os_session_id),
      std::move(window.os_session_generation), fd, window.bootstrap_timeout_ms));
}

pelm_base::async::Task<Started> start_launcher_service(std::filesystem::path config_path,
                                                       runtime::WindowSink sink) {
  auto loaded = config::load_or_create(config_path, false, true);
  if (!loaded) co_return std::unexpected(loaded.error().to_string());
  if (auto valid = loaded->validate(); !valid) {
    co_return std::unexpected(valid.error().to_string());
  }
  if (auto logging = logging::initialize_managed(config_path); !logging) {
    co_return std::unexpected(logging.error().to_string());
  }
  auto built = co_await runtime::ServiceRuntime::create(std::move(*loaded), config_path);
  if (!built) co_return std::unexpected(built.error().to_string());
  auto hosted = runtime::ServiceRuntime::host_window_in_process(std::move(*built), std::move(sink));
  if (!hosted) co_return std::unexpected(hosted.error().to_string());
  co_return std::move(*hosted);
}

Ran launcher_service_thread(pelm_base::async::Runtime& rt, ServiceCore service,
                            pelm_base::async::WatchReceiver<bool> stop) {
  Ran result;
  {
    auto ran = rt.block_on(service->run_with_signals(std::move(stop)));
    if (!ran) result = std::unexpected(ran.error().to_string());
  }
  // Everything still on the runtime goes with it, the window sink and with it
  // the link's sending half included.
  service.reset();
  rt.shutdown();
  return result;
}

int run_launcher() {
  // An installed machine service runs the launcher windows itself: hand over
  // to them and start nothing here, not even a log.
  if (pelm_service::install::machine_service_installed()) {
    activate_running_instances();
    return 0;
  }
  auto [link_tx, link_rx] = pelm_agent::launcher_channel();
  auto sender = std::make_shared<pelm_agent::LauncherLinkSender>(std::move(link_tx));
  runtime::WindowSink sink = [sender](runtime::InProcessWindow window) {
    return forward_to_launcher(*sender, std::move(window));
  };
  sender.reset();
  pelm_service::cli::abort_on_panic();
  if (::geteuid() == 0) return fail(kRootRefusal);

  auto path = launcher_config_path();
  if (!path) return fail(path.error());
  std::unique_ptr<pelm_base::async::Runtime> rt;
  try {
    rt = std::make_unique<pelm_base::async::Runtime>(
        pelm_base::async::RuntimeOptions::multi_thread(0, "pelm-service"));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Started started = rt->block_on(start_launcher_service(*path, std::move(sink)));
  if (!started) {
    rt->shutdown();
    return fail(started.error());
  }

  auto [stop_tx, stop_rx] = pelm_base::async::watch<bool>(false);
  auto outcome = std::make_shared<std::optional<Ran>>();
  std::thread service;
  try {
    service = std::thread([rt = std::move(rt), core = std::move(*started),
                           stop = std::move(stop_rx), outcome]() mutable {
      ::pthread_setname_np(::pthread_self(), "service");
      // An exception escaping here is a panic: the hook installed above
      // logs it and aborts the process.
      *outcome = launcher_service_thread(*rt, std::move(core), std::move(stop));
    });
  } catch (const std::system_error& e) {
    return fail(pelm_base::error::os_error_text(e.code().value()));
  }

  pelm_agent::ui::launcher::RunOptions options;
  options.create_ui = [] { return pelm_agent::ui::create_launcher_ui(); };
  const int status = pelm_agent::ui::launcher::run(std::move(link_rx), std::move(options));

  (void)stop_tx.send(true);
  service.join();
  if (!outcome->has_value()) return fail("the launcher's service thread panicked");
  if (!**outcome) {
    PELM_ERROR("pelm_service::cli", "the launcher's service ended with an error",
               {"error", pelm_base::log::display((**outcome).error())});
    return fail((**outcome).error());
  }
  return status;
}

}  // namespace zedeviv::cli
