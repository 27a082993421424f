#include "pelm-service/src/install/machine_state.hpp"

#include <unistd.h>

#include <cerrno>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/provision/provision.hpp"

namespace pelm_service::install {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using pelm_base::error::OsError;

namespace {
constexpr std::string_view kTarget = "pelm_service::install";
}

Task<std::expected<handover::Handover, InstallError>> read_portable_handover(
    std::filesystem::path portable) {
  auto read = co_await handover::read_handover(std::move(portable));
  if (!read) {
    co_return std::unexpected(
        InstallError(InstallError::Kind::InvalidData, read.error().to_string()));
  }
  if (!*read) {
    co_return std::unexpected(
        InstallError(InstallError::Kind::NotFound, "the hand-over file is missing"));
  }
  co_return std::move(**read);
}

Task<std::expected<MachineState, InstallError>> prepare_machine_state(
    handover::Handover record, std::filesystem::path config_path) {
  MachineState state;
  state.config_path = std::move(config_path);

  provision::InitOptions init;
  init.config_path = state.config_path;
  init.gateway = record.gateway_url;
  init.allow_insecure_ws = record.allow_insecure_ws;
  auto initialized = co_await provision::initialize_device(std::move(init));
  if (!initialized) co_return std::unexpected(InstallError::other(initialized.error().to_string()));

  auto load = [path = state.config_path] { return config::ServiceConfig::load_for_process(path); };
  auto loaded = co_await async::run_blocking(load);
  if (!loaded) co_return std::unexpected(InstallError::other("background task failed"));
  if (!*loaded) co_return std::unexpected(InstallError::other(loaded->error().to_string()));

  state.handover_path =
      handover::handover_path(config::ServiceConfig::device_path(state.config_path));
  auto written = co_await handover::write_handover(state.handover_path, std::move(record));
  if (!written) co_return std::unexpected(InstallError::other(written.error().to_string()));
  co_return state;
}

Task<void> remove_portable_handover(std::filesystem::path portable) {
  auto job = [portable]() -> std::expected<void, OsError> {
    if (::unlink(portable.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(OsError::last());
    }
    return {};
  };
  auto removed = co_await async::run_blocking(job);
  if (!removed) {
    PELM_WARN(kTarget, "the portable hand-over file could not be removed",
              {"error", log::display(removed.error().to_string())});
  } else if (!*removed) {
    PELM_WARN(kTarget, "the portable hand-over file could not be removed",
              {"error", log::display(removed->error().to_string())});
  }
}

}  // namespace pelm_service::install
