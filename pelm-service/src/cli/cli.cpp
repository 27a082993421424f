#include "pelm-service/src/cli/cli.hpp"

#include <array>

#include "pelm-base/src/version.hpp"

namespace pelm_service::cli {

namespace {

using argparse::CommandSpec;
using argparse::OptionSpec;
using argparse::ValueKind;

OptionSpec option(std::string name, std::string value_name, ValueKind kind, bool required,
                  std::string help) {
  OptionSpec o;
  o.long_name = std::move(name);
  o.value_name = std::move(value_name);
  o.kind = kind;
  o.required = required;
  o.help = std::move(help);
  return o;
}

CommandSpec subcommand(std::string name, std::string about, bool hidden = false,
                       std::vector<OptionSpec> options = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.hidden = hidden;
  c.options = std::move(options);
  return c;
}

CommandSpec make_definition() {
  CommandSpec root;
  root.name = std::string(kCommandName);
  root.about = "ZedeVIV privileged machine service";
  root.version = std::string(pelm_base::kVersion);
  root.subcommand_required = true;
  OptionSpec config = option("config", "CONFIG", ValueKind::Path, false,
                             "Path to the non-secret JSON configuration");
  config.global = true;
  root.options.push_back(std::move(config));

  root.subcommands.push_back(subcommand(
      "init", "Create the configuration and the device file if absent", false,
      {option("gw", "GW", ValueKind::Text, false, "Registration gateway selected by the installer"),
       option("allow-insecure-ws", "", ValueKind::Flag, false,
              "Development stand only: create the configuration with `allow_insecure_ws` so "
              "`--gw=ws://...` is accepted. Never edits an existing configuration"),
       option("token-from", "TOKEN_FROM", ValueKind::Path, false,
              "The installer package this run belongs to: a registration token the backend baked "
              "into its tail is used when no other is given (the pkg's postinstall and the MSI "
              "pass their own path)")}));
  root.subcommands.push_back(
      subcommand("run", "Run the service in the foreground (the service manager owns lifetime)"));
  root.subcommands.push_back(subcommand(
      "install", "Install the system service/LaunchDaemon (requires administrator/root)"));
  root.subcommands.push_back(
      subcommand("uninstall", "Stop and remove the system service/LaunchDaemon"));
  root.subcommands.push_back(subcommand(
      "service", "Internal entry point invoked by the Windows Service Control Manager", true));
  root.subcommands.push_back(
      subcommand("check", "Validate configuration without opening sockets or launching an agent"));
  root.subcommands.push_back(
      subcommand("self-install",
                 "Internal: the elevated half of Install in the launcher window "
                 "(`docs/plans/single-exe.md` \xC2\xA7"
                 "5)",
                 true,
                 {option("bundle", "BUNDLE", ValueKind::Path, true,
                         "The application bundle (macOS) or the executable (Windows) to install"),
                  option("handover", "HANDOVER", ValueKind::Path, true,
                         "The portable instance's `handover.bin`")}));
  root.subcommands.push_back(
      subcommand("identity",
                 "Print only the non-secret device identity: the enrollment id and, once the "
                 "backend has registered the device, its Computer ID"));
  root.subcommands.push_back(subcommand(
      "update",
      "Development stand: download (or take) a release, the dmg on macOS and the exe on Windows, "
      "put it in the place of the installed file and restart the service, the same path a pushed "
      "update takes",
      false,
      {option("from", "FROM", ValueKind::Text, true, "Package URL (https://...) or a local path"),
       option("sha256", "SHA256", ValueKind::Text, false,
              "Expected SHA-256 of the package; required for a URL, optional for a local path"),
       option("version", "VERSION", ValueKind::Text, false,
              "Version being installed; parsed from a `ZedeVIV-<version>-...` file name when "
              "omitted")}));
  return root;
}

std::optional<std::string> text(const argparse::Matches& m, std::string_view name) {
  if (const std::string* v = m.value_of(name)) return *v;
  return std::nullopt;
}

std::optional<std::filesystem::path> path(const argparse::Matches& m, std::string_view name) {
  if (const std::string* v = m.value_of(name)) return std::filesystem::path(*v);
  return std::nullopt;
}

}  // namespace

std::string_view command_name(const Command& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<Command>> kNames = {
      "init",  "run",          "install",  "uninstall", "service",
      "check", "self-install", "identity", "update"};
  return kNames[command.index()];
}

const argparse::CommandSpec& definition() {
  static const CommandSpec spec = make_definition();
  return spec;
}

std::expected<Cli, std::string> from_matches(const argparse::Matches& matches) {
  if (matches.subcommand.empty() || matches.sub.size() != 1) {
    return std::unexpected(std::string("a subcommand is required but one was not provided"));
  }
  const argparse::Matches& sub = matches.sub.front();
  const std::string& name = matches.subcommand;
  Cli cli{};
  // The global option may stand on either side of the subcommand name; the
  // one given after it wins.
  cli.config = path(sub, "config");
  if (!cli.config) cli.config = path(matches, "config");
  if (name == "init") {
    cli.command =
        command::Init{text(sub, "gw"), sub.has("allow-insecure-ws"), path(sub, "token-from")};
  } else if (name == "run") {
    cli.command = command::Run{};
  } else if (name == "install") {
    cli.command = command::Install{};
  } else if (name == "uninstall") {
    cli.command = command::Uninstall{};
  } else if (name == "service") {
    cli.command = command::Service{};
  } else if (name == "check") {
    cli.command = command::Check{};
  } else if (name == "self-install") {
    cli.command = command::SelfInstall{path(sub, "bundle").value_or(std::filesystem::path()),
                                       path(sub, "handover").value_or(std::filesystem::path())};
  } else if (name == "identity") {
    cli.command = command::Identity{};
  } else if (name == "update") {
    cli.command = command::Update{text(sub, "from").value_or(std::string()), text(sub, "sha256"),
                                  text(sub, "version")};
  } else {
    return std::unexpected("unknown subcommand " + name);
  }
  return cli;
}

std::expected<Cli, argparse::Exit> parse(std::span<const std::string> args) {
  argparse::Outcome outcome = argparse::parse(definition(), kProgramName, args);
  if (auto* exit = std::get_if<argparse::Exit>(&outcome)) return std::unexpected(std::move(*exit));
  auto cli = from_matches(std::get<argparse::Matches>(outcome));
  if (!cli) {
    // Not reachable through the grammar; reported like a failed command.
    return std::unexpected(argparse::Exit{1, false, "Error: " + cli.error() + "\n"});
  }
  return std::move(*cli);
}

}  // namespace pelm_service::cli
