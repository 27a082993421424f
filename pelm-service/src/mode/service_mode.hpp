// Machine mode or user mode, from the configuration path and the privilege
// level of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/expected.hpp"

namespace pelm_service::mode {

// The privilege level that the mode depends on.
struct Identity {
  uid_t euid = 0;

  // The running process: its effective user id.
  static Identity current();
};

// A refusal to run: the mode and the privilege level do not belong together.
class ModeError {
 public:
  explicit ModeError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const { return message_; }
  bool operator==(const ModeError&) const = default;

 private:
  std::string message_;
};

inline constexpr std::string_view kMachineRefusal =
    "machine mode refuses to run unprivileged; the install configuration belongs to the machine "
    "service";
inline constexpr std::string_view kUserRefusal =
    "user mode refuses to run privileged; install the machine service instead";

class ServiceMode {
 public:
  enum Value : std::uint8_t {
    Machine,  // root, with the machine configuration or one in a root-owned directory
    User,     // unprivileged, with a configuration other than the machine one
  };

  // Converts both ways, so that `mode == ServiceMode::Machine` and a switch
  // over the mode read naturally.
  constexpr ServiceMode(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "machine" or "user".
  std::string_view name() const;

  // The mode for running the service with the configuration at `path`, or
  // the refusal when the privilege level does not fit it.
  static std::expected<ServiceMode, ModeError> detect(const std::filesystem::path& path);
  static std::expected<ServiceMode, ModeError> detect(const std::filesystem::path& path,
                                                      const Identity& identity);

  // The mode a configuration at `path` is written for; never refuses.
  static ServiceMode for_configuration(const std::filesystem::path& path);
  static ServiceMode for_configuration(const std::filesystem::path& path, const Identity& identity);

 private:
  Value value_;
};

// Whether `path` names the machine configuration. Compared as paths,
// component by component after lexical normalisation: repeated separators,
// "." and ".." do not change the outcome; nothing on disk is looked at and no
// symbolic link is resolved.
bool is_machine_path(const std::filesystem::path& path);

}  // namespace pelm_service::mode
