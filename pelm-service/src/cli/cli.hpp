// The service command line: its grammar and the parsed command.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/cli/argparse.hpp"

namespace pelm_service::cli {

inline constexpr std::string_view kProgramName = "zedeviv";
inline constexpr std::string_view kCommandName = "pelm-service";

// The nine subcommands, in the order of the help listing and of dispatch.
// Path fields hold the raw bytes given; text fields are valid UTF-8.
namespace command {

struct Init {
  std::optional<std::string> gw;
  bool allow_insecure_ws = false;
  std::optional<std::filesystem::path> token_from;
  bool operator==(const Init&) const = default;
};
struct Run {
  bool operator==(const Run&) const = default;
};
struct Install {
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Service {
  bool operator==(const Service&) const = default;
};
struct Check {
  bool operator==(const Check&) const = default;
};
struct SelfInstall {
  std::filesystem::path bundle;
  std::filesystem::path handover;
  bool operator==(const SelfInstall&) const = default;
};
struct Identity {
  bool operator==(const Identity&) const = default;
};
struct Update {
  std::string from;
  std::optional<std::string> sha256;
  std::optional<std::string> version;
  bool operator==(const Update&) const = default;
};

}  // namespace command

using Command = std::variant<command::Init, command::Run, command::Install, command::Uninstall,
                             command::Service, command::Check, command::SelfInstall,
                             command::Identity, command::Update>;

// The subcommand's name as typed: "init", "self-install", ...
std::string_view command_name(const Command& command);

// The parsed service command line.
struct Cli {
  std::optional<std::filesystem::path> config;  // --config, raw bytes
  Command command;
  bool operator==(const Cli&) const = default;
};

// The grammar of the service command line.
const argparse::CommandSpec& definition();

// The parsed command of a successful parse. Fails only when the matches hold
// no subcommand, which the grammar does not let through.
std::expected<Cli, std::string> from_matches(const argparse::Matches& matches);

// Parses the arguments that follow the program name. Help, version and usage
// errors come back as the parser's exit; the caller prints its text and exits
// with its status.
std::expected<Cli, argparse::Exit> parse(std::span<const std::string> args);

}  // namespace pelm_service::cli
