// The launcher's run: the window, the controller and the link thread, over
// the socket or over the in-process link of launcher mode.
#include "pelm-agent/src/ui/launcher.hpp"

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"

namespace pelm_agent::ui::launcher {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using launcher_state::Clock;
using namespace std::chrono_literals;

// -- in-process link -----------------------------------------------------------------------------

link::Task<void> in_process_ipc_loop(LauncherLinkReceiver links,
                                     std::shared_ptr<Controller> controller) {
  const auto ex = co_await async::current_executor;
  for (;;) {
    if (controller->stopping.load(std::memory_order_acquire)) break;
    auto next = links.recv();
    auto r = co_await async::timeout(100ms, std::move(next));
    if (!r) continue;
    if (!*r) {
      link::log_info(kTarget, "the service of this process ended; closing the launcher");
      break;
    }
    InProcessLink item = std::move(**r);
    const Instant deadline = Clock::now() + std::chrono::milliseconds(item.bootstrap_timeout_ms);
    controller->with_config([&](std::optional<LinkConfig>& config) {
      config = LinkConfig{
          "",         item.agent_instance_id,   item.os_session_id, item.os_session_generation,
          "launcher", item.bootstrap_timeout_ms};
    });
    auto stream = pelm_rmm_proto::framing::LocalStream::adopt(ex, item.take_fd());
    bool accepted = false;
    if (stream) {
      auto session = link::serve_stream(std::move(*stream), controller, deadline);
      accepted = co_await std::move(session);
    }
    if (accepted) {
      link::log_info(kTarget,
                     "the launcher's link to the service of this process was lost; exiting");
      break;
    }
    if (controller->stopping.load(std::memory_order_acquire)) break;
  }
  controller->final_exit();
}

// -- run ---------------------------------------------------------------------------------------

namespace {

link::Task<void> agent_ipc_loop(std::shared_ptr<Controller> controller, bool sigterm) {
  std::optional<LinkConfig> cfg =
      controller->with_config([](std::optional<LinkConfig>& c) { return c; });
  if (!cfg) {
    controller->stop();
    co_return;
  }
  auto loop =
      link::socket_ipc_loop(controller, cfg->service_endpoint, cfg->bootstrap_timeout_ms, sigterm);
  co_await std::move(loop);
}

}  // namespace

int run(std::variant<LinkConfig, LauncherLinkReceiver> link_source, RunOptions options) {
  auto platform = options.platform ? options.platform : system_platform();
  const bool in_process = std::holds_alternative<LauncherLinkReceiver>(link_source);
  std::optional<LinkConfig> config;
  if (!in_process) {
    config = std::get<LinkConfig>(link_source);
    if (config->role != "launcher") return 1;
    if (!platform->permission_ui_session_matches(config->os_session_id)) {
      PELM_INFO(kTarget,
                "refusing to start the macOS launcher UI outside its requested Aqua session");
      return 1;
    }
  }
  auto created = options.create_ui ? options.create_ui()
                                   : std::expected<LauncherUi, std::string>(std::unexpected(
                                         std::string("the launcher window is not built yet")));
  if (!created) {
    PELM_INFO(kTarget, "launcher window creation failed", {"error", log::display(created.error())});
    return 1;
  }
  std::unique_ptr<UiLoop> loop = std::move(created->loop);
  std::shared_ptr<LauncherWindow> window = std::move(created->window);
  window->set_version(std::string(pelm_base::kVersion));
  if (in_process) platform->set_dock_icon_visible(true);
  auto ui = std::make_shared<UiHandle>(loop.get());
  auto controller = std::make_shared<Controller>(platform, ui, config, in_process);
  controller->set_window(window, std::this_thread::get_id());
  window->set_callbacks(controller->callbacks(
      options.create_settings ? options.create_settings : default_settings_window_factory()));
  window->set_close_requested([controller] { return controller->close_requested(); });

  std::thread ipc;
  try {
    if (in_process) {
      ipc = std::thread([controller,
                         rx = std::move(std::get<LauncherLinkReceiver>(link_source))]() mutable {
        async::set_current_thread_name("launcher-ipc");
        link::run_on_link_runtime(Controller::role_texts(),
                                  [&] { return in_process_ipc_loop(std::move(rx), controller); });
      });
    } else {
      const bool sigterm = options.watch_sigterm;
      ipc = std::thread([controller, sigterm] {
        async::set_current_thread_name("launcher-ipc");
        link::run_on_link_runtime(Controller::role_texts(),
                                  [&] { return agent_ipc_loop(controller, sigterm); });
      });
    }
  } catch (const std::system_error&) {
    link::fatal("spawn launcher IPC thread");
  }
  auto tick = [controller] { controller->tick(); };
  loop->start_timer(1000ms, tick);
  if (auto ran = loop->run(); !ran) {
    PELM_INFO(kTarget, "launcher event loop failed", {"error", log::display(ran.error())});
  }
  loop->stop_timer();
  window->hide();
  platform->set_permissions_window_foreground(false);
  controller->stop();
  ipc.join();
  ui->detach();
  window.reset();
  loop.reset();
  return 0;
}

}  // namespace pelm_agent::ui::launcher
