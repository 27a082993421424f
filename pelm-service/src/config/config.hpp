// The machine service's configuration: where the backend is, whether an
// unencrypted backend link is allowed, where the local IPC socket lives, and
// four timing limits. Secrets never go here; they live in the device record.
//
// The file is one JSON object with the seven keys of ServiceConfig (or an
// array of the seven values in that order); absent keys take the machine
// defaults, unknown keys are skipped, a repeated key is an error, numbers are
// non-negative 64-bit integers.
//
// load and load_or_create do blocking file work: asynchronous callers run
// them on the blocking pool. Neither validates; call validate afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"

namespace pelm_service::config {

class ConfigError {
 public:
  enum class Kind { Read, Write, Json, Invalid };

  static ConfigError read(pelm_base::error::OsError e);
  static ConfigError write(pelm_base::error::OsError e);
  static ConfigError json(pelm_base::json::Error e);
  static ConfigError invalid(std::string message);

  Kind kind() const { return kind_; }
  // The system error of Read and Write.
  const pelm_base::error::OsError* os_error() const;
  // The reader's or writer's error of Json.
  const pelm_base::json::Error* json_error() const;
  // The message of Invalid (empty for the other kinds).
  const std::string& message() const { return message_; }

  // "cannot read service configuration: ...", "cannot write service
  // configuration: ...", "invalid service configuration JSON: ...",
  // "invalid service configuration: ...".
  std::string to_string() const;
  // The variant's name and its payload in parentheses, e.g.
  // `Invalid("local_endpoint is empty")`.
  std::string debug() const;

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<pelm_base::error::OsError> os_;
  std::optional<pelm_base::json::Error> json_;
  std::string message_;
};

// The host of the built-in backend URL (a build setting).
std::string_view default_backend_host();

struct ServiceConfig {
  // Fields in the order of the written file and of the array form.
  std::string backend_control_url;
  bool allow_insecure_ws = false;
  std::string local_endpoint;
  std::uint64_t session_poll_interval_ms = 30000;
  std::uint64_t agent_bootstrap_timeout_ms = 10000;
  std::uint64_t backend_connect_timeout_ms = 15000;
  std::uint64_t max_control_lease_ms = 60000;

  bool operator==(const ServiceConfig&) const = default;

  // The machine defaults: "wss://<default host>/v1/ws", no insecure link,
  // the machine IPC socket, 30000, 10000, 15000, 60000.
  static ServiceConfig defaults();
  // The defaults with the IPC socket "agent-v1.sock" beside the configuration
  // file (the machine socket when the path has no directory part).
  static ServiceConfig user_default(const std::filesystem::path& config_path);

  // Reads and parses the file (Read or Json errors); a control URL ending in
  // "/v2/ws" is taken as ending in "/v1/ws". Does not validate.
  static std::expected<ServiceConfig, ConfigError> load(const std::filesystem::path& path);

  // The same through one descriptor walk from "/": every directory down to
  // the file's own and the file itself are reached without following a
  // symbolic link, must be owned by `owner` (root's directories pass too) and
  // writable by neither group nor others (a root-owned sticky directory
  // above the file's own, as /tmp, excepted), and the file is read through
  // the descriptor that was checked. Invalid "unsafe configuration file
  // <path>: <reason>" or "unsafe configuration directory <dir>: <reason>";
  // a missing file (below any directories) or a directory is Read.
  static std::expected<ServiceConfig, ConfigError> load_protected(const std::filesystem::path& path,
                                                                  uid_t owner = 0);
  // What a command of this process loads: a root process trusts only a
  // configuration that nobody but root can change (load_protected), any
  // other reads it by name (load).
  static std::expected<ServiceConfig, ConfigError> load_for_process(
      const std::filesystem::path& path);

  // Success, or Invalid with the message of the first rule that fails.
  std::expected<void, ConfigError> validate() const;

  // The base of the attempts' channel WebSocket: the control URL with "/ws"
  // replaced by "/ws/channel".
  std::expected<std::string, std::string> channel_url() const;
  // The HTTPS base: "https" for "wss" ("http" otherwise), "://", and the rest
  // of the control URL without its "/ws".
  std::expected<std::string, std::string> api_base_url() const;
  // The origin of the control URL (scheme unchanged, no path).
  std::expected<std::string, std::string> gateway_url() const;

  // The session poll period. The value has no upper bound, so it saturates
  // at a period of about a hundred years ("practically never") instead of
  // overflowing the clock's arithmetic.
  std::chrono::milliseconds session_poll_interval() const;

  // The machine configuration path.
  static std::filesystem::path install_path();
  // $HOME (or the user database's home of the real user) joined with
  // "Library/Application Support/ZedeVIV/pelm-service.json"; none when there
  // is no home, it is empty, or it is not absolute.
  static std::optional<std::filesystem::path> user_path();
  // The machine path when privileged, else the user path (the machine path
  // when there is none).
  static std::filesystem::path default_path(bool privileged);
  // "device.bin" beside the configuration file ("./device.bin" for a path
  // without a directory part).
  static std::filesystem::path device_path(const std::filesystem::path& config_path);
};

// The private files that live beside the device file in the service's folder
// and are replaced through a temporary file: the hand-over file, and the
// update intent in the updates folder. Named here, below the modules that
// write them, so that the device store can sweep what an interrupted writer
// of any of them left.
inline constexpr std::string_view kHandoverFile = "handover.bin";
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kIntentFile = "intent.json";

// The longest poll period that session_poll_interval() gives.
inline constexpr std::chrono::milliseconds kMaxSessionPollInterval{100ULL * 366 * 24 * 3600 * 1000};

// Loads the file; when it does not exist, creates it (and its directory)
// with the user-mode or machine defaults and `insecure_ws_requested` as
// allow_insecure_ws. An existing file is never changed. In machine mode the
// path is checked as load_protected checks it before anything is written:
// the directories it creates get mode 0755 and the file 0644, whatever the
// umask, and an unsafe path is refused with nothing written. In user mode
// the umask applies (0777 and 0666). A file it creates names
// `backend_control_url` when one is given (the backend of the gateway that
// init was given), else the built-in default. Does not validate.
std::expected<ServiceConfig, ConfigError> load_or_create(
    const std::filesystem::path& path, bool insecure_ws_requested, bool user_mode,
    const std::optional<std::string>& backend_control_url = std::nullopt);

// The written form: the seven keys in order, one per line, two spaces of
// indentation, a final line break.
std::expected<std::string, ConfigError> to_file_text(const ServiceConfig& config);

}  // namespace pelm_service::config
