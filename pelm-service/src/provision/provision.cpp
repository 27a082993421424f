#include "pelm-service/src/provision/provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "linux-host/stores/managed_prefs/managed_prefs.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/provision/enrolment.hpp"
#include "pelm-service/src/registration/registration.hpp"

namespace pelm_service::provision {

namespace async = pelm_base::async;
namespace secret = pelm_base::secret;
using pelm_base::error::OsError;

namespace {

constexpr std::string_view kTarget = "pelm_service::provision";

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<SecretString> managed_preference(std::string_view key) {
  const std::filesystem::path file =
      pelm_base::paths::system(pelm_base::paths::kManagedPreferences);
  auto forced = linux_host::prefs::ForcedValues::load(file);
  if (!forced) {
    PELM_WARN(kTarget, "ignoring managed preferences that are not protected",
              {"error", pelm_base::log::display(forced.error())});
    return std::nullopt;
  }
  if (!forced->is_forced(key)) return std::nullopt;
  auto value = forced->value(key);
  if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return SecretString(value->as_string());
}

std::optional<SecretString> find_baked_token(std::string_view tail) {
  const std::size_t need = kTokenMarker.size() + kTokenLength;
  if (tail.size() < need) return std::nullopt;
  for (std::size_t pos = tail.size() - need + 1; pos-- > 0;) {
    if (tail.compare(pos, kTokenMarker.size(), kTokenMarker) != 0) continue;
    const std::string_view token = tail.substr(pos + kTokenMarker.size(), kTokenLength);
    bool ok = true;
    for (const char c : token) ok = ok && token_char(c);
    if (ok) return SecretString(token);
  }
  return std::nullopt;
}

std::expected<std::optional<SecretString>, OsError> baked_token(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(OsError::custom(EINVAL, "file name contained an unexpected NUL byte"));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(OsError::last());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kTokenSearchBytes) {
    if (::lseek(fd, static_cast<off_t>(size - kTokenSearchBytes), SEEK_SET) < 0) {
      return std::unexpected(OsError::last());
    }
  }
  secret::SecretBytes bytes(kTokenSearchBytes);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.expose_mut().data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // A file that grew while it was read: only its last 64 KiB count.
  std::string_view tail = bytes.expose_text().substr(0, used);
  if (tail.size() > kTokenSearchBytes) tail.remove_prefix(tail.size() - kTokenSearchBytes);
  return find_baked_token(tail);
}

namespace {

using Result = std::expected<std::string, ProvisionError>;

Result fail(std::string text) { return std::unexpected(ProvisionError(std::move(text))); }

// The registration token by precedence; none is an empty text.
std::expected<SecretString, ProvisionError> choose_token(
    const std::optional<std::filesystem::path>& token_from) {
  auto env = registration_token_from_environment();
  if (!env) return std::unexpected(ProvisionError(env.error()));
  if (!env->empty()) return std::move(*env);
  if (auto managed = managed_preference("registration_token")) return std::move(*managed);
  if (!token_from) return SecretString();
  auto baked = baked_token(*token_from);
  if (!baked) {
    PELM_ERROR(kTarget, "the installer package named by --token-from cannot be read: " +
                            pelm_base::text::to_utf8_lossy(token_from->native()) +
                            ": give the path of the package this run belongs to, or leave "
                            "--token-from out");
    return std::unexpected(ProvisionError(baked.error().to_string()));
  }
  return baked->has_value() ? std::move(**baked) : SecretString();
}

// The way out beside a gateway that was refused: the form a gateway takes,
// and for an unencrypted one the option that allows it.
void explain_refused_gateway(const registration::RegistrationError& error,
                             std::string_view gateway) {
  if (error.text() == "insecure gateway is disabled") {
    PELM_ERROR(kTarget, "the gateway " + std::string(gateway) +
                            " is not encrypted: use wss://HOST[:PORT], or, on a development "
                            "stand only, pass --allow-insecure-ws when the configuration is "
                            "first made");
    return;
  }
  PELM_ERROR(kTarget,
             "the gateway is given as wss://HOST[:PORT], for example "
             "wss://gateway.example.com:8443");
}

// Whether `path` names an entry (a link counts).
bool names_an_entry(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result initialize_device_blocking(InitOptions options) {
  // 1. The gateway override.
  std::optional<std::string> override_gateway;
  if (auto managed = managed_preference("gateway")) {
    override_gateway = std::string(managed->expose());
  } else {
    override_gateway = std::move(options.gateway);
  }

  // 2. The registration token (a secret from here on).
  auto token = choose_token(options.token_from);
  if (!token) return std::unexpected(std::move(token.error()));

  // 3, 4. The mode, and the configuration (created when missing).
  const auto mode = mode::ServiceMode::for_configuration(options.config_path);
  const std::filesystem::path config_path = options.config_path;
  const std::filesystem::path folder = config_path.parent_path();
  const bool had_folder = names_an_entry(folder);
  const bool had_config = names_an_entry(config_path);
  const bool insecure = options.allow_insecure_ws;
  // A configuration that this run creates names the backend of the gateway
  // it is given (the service takes its backend from there anyway), not the
  // built-in placeholder; one that the gateway cannot name (refused below)
  // is created as before.
  std::optional<std::string> new_backend;
  if (override_gateway) {
    if (auto normal = registration::normalize_gateway_url(*override_gateway, insecure)) {
      new_backend = *normal + "/v1/ws";
    }
  }
  auto loaded =
      config::load_or_create(config_path, insecure, mode == mode::ServiceMode::User, new_backend);
  if (!loaded) return fail(loaded.error().to_string());
  const config::ServiceConfig config = std::move(*loaded);
  // The folder that this init made for the configuration holds the device
  // file too: it is ours, and private. A folder that was there is left as
  // it is (the device store refuses one that others can write).
  if (!had_folder && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(OsError::last().to_string());
  }
  if (::geteuid() != 0) {
    // Not the machine's fixed path: the person learns where it is.
    PELM_INFO(kTarget, had_config ? "using the configuration" : "wrote the configuration",
              {"path", pelm_base::log::display(config_path)});
  }

  // 5. Validation.
  if (auto v = config.validate(); !v) return fail(v.error().to_string());

  // 6, 7. The configuration's gateway and the built-in default, normalised.
  auto config_origin = config.gateway_url();
  if (!config_origin) return fail(config_origin.error());
  auto config_gateway =
      registration::normalize_gateway_url(*config_origin, config.allow_insecure_ws);
  if (!config_gateway) return fail(config_gateway.error().to_string());
  auto default_origin = config::ServiceConfig::defaults().gateway_url();
  if (!default_origin) return fail(default_origin.error());
  auto default_gateway = registration::normalize_gateway_url(*default_origin, false);
  if (!default_gateway) return fail(default_gateway.error().to_string());

  // 8, 9. The chosen gateway and its two flags.
  std::string chosen = *config_gateway;
  if (override_gateway) {
    auto normal = registration::normalize_gateway_url(*override_gateway, config.allow_insecure_ws);
    if (!normal) {
      explain_refused_gateway(normal.error(), *override_gateway);
      return fail(normal.error().to_string());
    }
    chosen = std::move(*normal);
  }
  const bool gateway_locked = chosen != *default_gateway;
  const bool replace_gateway = override_gateway.has_value();

  // 10. The device file.
  const std::filesystem::path device_path = device_store(options.config_path);
  // The gateway it had, to say what a second init changed.
  std::optional<std::string> before;
  if (auto existing = device::load_existing_blocking(device_path)) before = existing->gateway_url;
  SecretString chosen_token = std::move(*token);
  auto record = device::load_or_create_blocking(device_path, chosen, std::move(chosen_token),
                                                gateway_locked, replace_gateway);
  if (!record) return fail(record.error().to_string());
  if (before && *before != record->gateway_url) {
    PELM_INFO(kTarget, "registration gateway changed", {"from", *before},
              {"to", record->gateway_url});
  } else if (replace_gateway && record->enrolled() && record->gateway_url != chosen) {
    PELM_WARN(kTarget,
              "this device is enrolled through its gateway, which stays; the gateway given is not "
              "used (enrol again to move it)",
              {"gateway", record->gateway_url}, {"given", chosen});
  }

  // 11. One line on standard output.
  std::string line = record->enrolled()
                         ? "preserved registered device " + record->machine_enrollment_id
                         : "initialized unregistered device " + record->swid;
  const std::string printed = line + "\n";
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  return line;
}

async::Task<Result> initialize_device(InitOptions options) {
  auto job = [options = std::move(options)]() mutable {
    return initialize_device_blocking(std::move(options));
  };
  const async::Executor ex = co_await async::current_executor;
  auto handle = async::spawn_blocking(ex, std::move(job));
  auto done = co_await handle.join();
  if (!done) co_return fail("provisioning worker failed: " + done.error().to_string());
  co_return std::move(*done);
}

}  // namespace pelm_service::provision
