#include "pelm-service/src/config/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pelm-base/src/fs/checked_path.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

#ifndef PELM_DEFAULT_BACKEND_HOST
#define PELM_DEFAULT_BACKEND_HOST "backend.zedeviv.example"
#endif

namespace pelm_service::config {

namespace json = pelm_base::json;
namespace fs = pelm_base::fs;
using pelm_base::error::OsError;

namespace {

// A configuration file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

constexpr std::string_view kUserConfigRelative =
    "Library/Application Support/ZedeVIV/pelm-service.json";

std::string display(const std::filesystem::path& p) {
  return pelm_base::text::to_utf8_lossy(p.native());
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

std::expected<void, json::Error> read_config(const json::Value& v, ServiceConfig& c) {
  return json::read_record(v, {.expecting = "struct ServiceConfig"}, [&](json::RecordReader& r) {
    r.optional("backend_control_url", c.backend_control_url);
    r.optional("allow_insecure_ws", c.allow_insecure_ws);
    r.optional("local_endpoint", c.local_endpoint);
    r.optional("session_poll_interval_ms", c.session_poll_interval_ms);
    r.optional("agent_bootstrap_timeout_ms", c.agent_bootstrap_timeout_ms);
    r.optional("backend_connect_timeout_ms", c.backend_connect_timeout_ms);
    r.optional("max_control_lease_ms", c.max_control_lease_ms);
  });
}

std::expected<void, ConfigError> put_text(std::string& out, std::string_view key,
                                          std::string_view value, bool last) {
  out += "  \"";
  out += key;
  out += "\": ";
  if (auto r = json::append_string(value, out); !r) {
    return std::unexpected(ConfigError::json(r.error()));
  }
  out += last ? "\n" : ",\n";
  return {};
}

void put_raw(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  \"";
  out += key;
  out += "\": ";
  out += value;
  out += last ? "\n" : ",\n";
}

std::expected<ServiceConfig, ConfigError> parse_file_text(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(ConfigError::json(value.error()));
  ServiceConfig c = ServiceConfig::defaults();
  if (auto r = read_config(*value, c); !r) return std::unexpected(ConfigError::json(r.error()));
  if (c.backend_control_url.ends_with("/v2/ws")) {
    c.backend_control_url.replace(c.backend_control_url.size() - 6, 6, "/v1/ws");
  }
  return c;
}

// The directory of a configuration path, absolute.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.parent_path();
}

// A failed protected walk as the configuration's error: the system's error
// as Read (Write while creating), a check that failed as Invalid naming the
// file or directory.
ConfigError protection_error(const fs::PathProblem& problem, bool creating) {
  if (const auto& os = problem.os()) {
    return creating ? ConfigError::write(*os) : ConfigError::read(*os);
  }
  const bool file = problem.at == fs::PathProblem::At::file;
  return ConfigError::invalid(
      std::string(file ? "unsafe configuration file " : "unsafe configuration directory ") +
      display(problem.entry) + ": " + problem.problem.to_string());
}

}  // namespace

// ConfigError

ConfigError ConfigError::read(OsError e) {
  ConfigError c(Kind::Read);
  c.os_ = std::move(e);
  return c;
}

ConfigError ConfigError::write(OsError e) {
  ConfigError c(Kind::Write);
  c.os_ = std::move(e);
  return c;
}

ConfigError ConfigError::json(json::Error e) {
  ConfigError c(Kind::Json);
  c.json_ = std::move(e);
  return c;
}

ConfigError ConfigError::invalid(std::string message) {
  ConfigError c(Kind::Invalid);
  c.message_ = std::move(message);
  return c;
}

const OsError* ConfigError::os_error() const { return os_ ? &*os_ : nullptr; }

const json::Error* ConfigError::json_error() const { return json_ ? &*json_ : nullptr; }

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Read:
      return "cannot read service configuration: " + os_error()->to_string();
    case Kind::Write:
      return "cannot write service configuration: " + os_error()->to_string();
    case Kind::Json:
      return "invalid service configuration JSON: " + json_error()->to_string();
    case Kind::Invalid:
      return "invalid service configuration: " + message_;
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::Read:
      return "Read(" + os_error()->to_string() + ")";
    case Kind::Write:
      return "Write(" + os_error()->to_string() + ")";
    case Kind::Json:
      return "Json(" + json_error()->to_string() + ")";
    case Kind::Invalid: {
      std::string quoted;
      if (!json::append_string(message_, quoted)) quoted = "\"" + message_ + "\"";
      return "Invalid(" + quoted + ")";
    }
  }
  return {};
}

// ServiceConfig

std::string_view default_backend_host() { return PELM_DEFAULT_BACKEND_HOST; }

ServiceConfig ServiceConfig::defaults() {
  ServiceConfig c;
  c.backend_control_url = "wss://" + std::string(default_backend_host()) + "/v1/ws";
  c.allow_insecure_ws = false;
  c.local_endpoint = pelm_base::paths::system(pelm_base::paths::kIpcSocket).string();
  return c;
}

ServiceConfig ServiceConfig::user_default(const std::filesystem::path& config_path) {
  ServiceConfig c = defaults();
  const std::filesystem::path dir = config_path.parent_path();
  if (!dir.empty()) c.local_endpoint = display(dir / "agent-v1.sock");
  return c;
}

std::expected<ServiceConfig, ConfigError> ServiceConfig::load(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxConfigBytes);
  if (!bytes) return std::unexpected(ConfigError::read(bytes.error()));
  return parse_file_text(*bytes);
}

std::expected<ServiceConfig, ConfigError> ServiceConfig::load_protected(
    const std::filesystem::path& path, uid_t owner) {
  const fs::PathRules rules{.owner = owner};
  auto dir = fs::open_checked_directory(directory_of(path), rules);
  if (!dir) {
    // Nothing is read from a path that does not exist, however unsafe its
    // directories: a missing file is said as such.
    struct stat st {};
    if (!dir.error().os() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return std::unexpected(ConfigError::read(OsError::from_errno(ENOENT)));
    }
    return std::unexpected(protection_error(dir.error(), false));
  }
  auto bytes = fs::read_checked_file(*dir, path.filename().native(), rules, kMaxConfigBytes);
  if (!bytes) return std::unexpected(protection_error(bytes.error(), false));
  return parse_file_text(*bytes);
}

std::expected<ServiceConfig, ConfigError> ServiceConfig::load_for_process(
    const std::filesystem::path& path) {
  if (::geteuid() == 0) return load_protected(path, 0);
  return load(path);
}

std::expected<void, ConfigError> ServiceConfig::validate() const {
  const std::string_view url = backend_control_url;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(ConfigError::invalid("backend_control_url has no URL scheme"));
  }
  const std::string_view scheme = url.substr(0, sep);
  if (!(scheme == "wss" || (scheme == "ws" && allow_insecure_ws))) {
    return std::unexpected(ConfigError::invalid(
        "backend_control_url must use wss:// (ws:// requires allow_insecure_ws)"));
  }
  if (url.find_first_of("@#?") != std::string_view::npos) {
    return std::unexpected(ConfigError::invalid(
        "backend_control_url must not contain credentials, fragment or query"));
  }
  if (url.substr(sep + 3).find('/') == std::string_view::npos || !url.ends_with("/v1/ws")) {
    return std::unexpected(ConfigError::invalid("backend_control_url must end with /v1/ws"));
  }
  if (pelm_base::text::trim_unicode_whitespace(local_endpoint).empty()) {
    return std::unexpected(ConfigError::invalid("local_endpoint is empty"));
  }
  if (session_poll_interval_ms < 5000) {
    return std::unexpected(ConfigError::invalid("session_poll_interval_ms must be at least 5000"));
  }
  if (agent_bootstrap_timeout_ms < 1000 || agent_bootstrap_timeout_ms > 60000) {
    return std::unexpected(
        ConfigError::invalid("agent_bootstrap_timeout_ms must be in 1000..=60000"));
  }
  if (backend_connect_timeout_ms < 1000 || backend_connect_timeout_ms > 30000) {
    return std::unexpected(
        ConfigError::invalid("backend_connect_timeout_ms must be in 1000..=30000"));
  }
  if (max_control_lease_ms < 5000 || max_control_lease_ms > 300000) {
    return std::unexpected(ConfigError::invalid("max_control_lease_ms must be in 5000..=300000"));
  }
  return {};
}

std::expected<std::string, std::string> ServiceConfig::channel_url() const {
  const std::string_view url = backend_control_url;
  if (!url.ends_with("/ws")) {
    return std::unexpected(std::string("backend_control_url must end with /v1/ws"));
  }
  return std::string(url.substr(0, url.size() - 3)) + "/ws/channel";
}

std::expected<std::string, std::string> ServiceConfig::api_base_url() const {
  std::string_view url = backend_control_url;
  if (!url.ends_with("/ws")) {
    return std::unexpected(std::string("backend_control_url must end with /v1/ws"));
  }
  url.remove_suffix(3);
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(std::string("backend_control_url has no URL scheme"));
  }
  const std::string_view scheme = url.substr(0, sep);
  return std::string(scheme == "wss" ? "https" : "http") + "://" + std::string(url.substr(sep + 3));
}

std::expected<std::string, std::string> ServiceConfig::gateway_url() const {
  const std::string_view url = backend_control_url;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(std::string("backend_control_url has no URL scheme"));
  }
  const std::size_t slash = url.find('/', sep + 3);
  if (slash == std::string_view::npos) {
    return std::unexpected(std::string("backend URL has no path"));
  }
  return std::string(url.substr(0, slash));
}

std::chrono::milliseconds ServiceConfig::session_poll_interval() const {
  const auto max = static_cast<std::uint64_t>(kMaxSessionPollInterval.count());
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(session_poll_interval_ms, max)));
}

std::filesystem::path ServiceConfig::install_path() {
  return pelm_base::paths::system(pelm_base::paths::kMachineConfig);
}

std::optional<std::filesystem::path> ServiceConfig::user_path() {
  const std::optional<std::string> home = home_directory();
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return std::filesystem::path(*home) / kUserConfigRelative;
}

std::filesystem::path ServiceConfig::default_path(bool privileged) {
  if (privileged) return install_path();
  return user_path().value_or(install_path());
}

std::filesystem::path ServiceConfig::device_path(const std::filesystem::path& config_path) {
  std::filesystem::path dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / "device.bin";
}

std::expected<std::string, ConfigError> to_file_text(const ServiceConfig& c) {
  std::string out = "{\n";
  if (auto r = put_text(out, "backend_control_url", c.backend_control_url, false); !r) {
    return std::unexpected(r.error());
  }
  put_raw(out, "allow_insecure_ws", c.allow_insecure_ws ? "true" : "false", false);
  if (auto r = put_text(out, "local_endpoint", c.local_endpoint, false); !r) {
    return std::unexpected(r.error());
  }
  put_raw(out, "session_poll_interval_ms", std::to_string(c.session_poll_interval_ms), false);
  put_raw(out, "agent_bootstrap_timeout_ms", std::to_string(c.agent_bootstrap_timeout_ms), false);
  put_raw(out, "backend_connect_timeout_ms", std::to_string(c.backend_connect_timeout_ms), false);
  put_raw(out, "max_control_lease_ms", std::to_string(c.max_control_lease_ms), true);
  out += "}\n";
  return out;
}

namespace {

// The machine configuration is checked before anything is written: every
// directory from "/" down (created 0755 where missing) must be root's and
// closed to others, and the file is read, or created 0644, through the
// descriptor of the directory that was checked.
std::expected<ServiceConfig, ConfigError> load_or_create_machine(
    const std::filesystem::path& path, bool insecure_ws_requested,
    const std::optional<std::string>& backend_control_url) {
  const fs::PathRules rules{.owner = 0};
  auto dir = fs::open_checked_directory(directory_of(path), rules, 0755);
  if (!dir) return std::unexpected(protection_error(dir.error(), true));
  const std::string name = path.filename().native();
  auto bytes = fs::read_checked_file(*dir, name, rules, kMaxConfigBytes);
  if (bytes) return parse_file_text(*bytes);
  if (!bytes.error().is_not_found()) {
    return std::unexpected(protection_error(bytes.error(), false));
  }
  ServiceConfig c = ServiceConfig::defaults();
  c.allow_insecure_ws = insecure_ws_requested;
  if (backend_control_url) c.backend_control_url = *backend_control_url;
  auto text = to_file_text(c);
  if (!text) return std::unexpected(text.error());
  if (auto w = fs::write_new_at(dir->fd(), name.c_str(), *text, {.mode = 0644, .exact_mode = true});
      !w) {
    return std::unexpected(ConfigError::write(w.error()));
  }
  return c;
}

}  // namespace

std::expected<ServiceConfig, ConfigError> load_or_create(
    const std::filesystem::path& path, bool insecure_ws_requested, bool user_mode,
    const std::optional<std::string>& backend_control_url) {
  auto loaded = user_mode
                    ? ServiceConfig::load(path)
                    : load_or_create_machine(path, insecure_ws_requested, backend_control_url);
  if (loaded) {
    if (insecure_ws_requested && !loaded->allow_insecure_ws) {
      return std::unexpected(ConfigError::invalid(
          "--allow-insecure-ws was requested but " + display(path) +
          " already exists with allow_insecure_ws=false; edit that file explicitly"));
    }
    return loaded;
  }
  const ConfigError& err = loaded.error();
  if (!user_mode || err.kind() != ConfigError::Kind::Read || !err.os_error()->is_not_found()) {
    return loaded;
  }

  ServiceConfig c = ServiceConfig::user_default(path);
  c.allow_insecure_ws = insecure_ws_requested;
  if (backend_control_url) c.backend_control_url = *backend_control_url;
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    auto made = fs::create_directories(dir);
    if (!made) return std::unexpected(ConfigError::write(made.error()));
  }
  auto text = to_file_text(c);
  if (!text) return std::unexpected(text.error());
  if (auto w = fs::write_new(path, *text, {.mode = 0666, .exact_mode = false}); !w) {
    return std::unexpected(ConfigError::write(w.error()));
  }
  return c;
}

}  // namespace pelm_service::config
