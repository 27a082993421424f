// The service command line's grammar: what parses into which command, and
// the exact help, version and usage-error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelm-service/src/cli/cli.hpp"

namespace pelm_service::cli {
namespace {

using Args = std::vector<std::string>;

Cli parsed(const Args& args) {
  auto cli = parse(args);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  return cli ? *cli : Cli{};
}

argparse::Exit stopped(const Args& args) {
  auto cli = parse(args);
  EXPECT_FALSE(cli.has_value());
  return cli ? argparse::Exit{} : cli.error();
}

constexpr const char* kTopHelp =
    "ZedeVIV privileged machine service\n"
    "\n"
    "Usage: zedeviv [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  init       Create the configuration and the device file if absent\n"
    "  run        Run the service in the foreground (the service manager owns lifetime)\n"
    "  install    Install the system service/LaunchDaemon (requires administrator/root)\n"
    "  uninstall  Stop and remove the system service/LaunchDaemon\n"
    "  check      Validate configuration without opening sockets or launching an agent\n"
    "  identity   Print only the non-secret device identity: the enrollment id and, once the "
    "backend has registered the device, its Computer ID\n"
    "  update     Development stand: download (or take) a release, the dmg on macOS and the exe "
    "on Windows, put it in the place of the installed file and restart the service, the same "
    "path a pushed update takes\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>  Path to the non-secret JSON configuration\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

constexpr const char* kInitHelp =
    "Create the configuration and the device file if absent\n"
    "\n"
    "Usage: zedeviv init [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>          Path to the non-secret JSON configuration\n"
    "      --gw <GW>                  Registration gateway selected by the installer\n"
    "      --allow-insecure-ws        Development stand only: create the configuration with "
    "`allow_insecure_ws` so `--gw=ws://...` is accepted. Never edits an existing configuration\n"
    "      --token-from <TOKEN_FROM>  The installer package this run belongs to: a registration "
    "token the backend baked into its tail is used when no other is given (the pkg's "
    "postinstall and the MSI pass their own path)\n"
    "  -h, --help                     Print help\n";

constexpr const char* kUpdateHelp =
    "Development stand: download (or take) a release, the dmg on macOS and the exe on Windows, "
    "put it in the place of the installed file and restart the service, the same path a pushed "
    "update takes\n"
    "\n"
    "Usage: zedeviv update [OPTIONS] --from <FROM>\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>    Path to the non-secret JSON configuration\n"
    "      --from <FROM>        Package URL (https://...) or a local path\n"
    "      --sha256 <SHA256>    Expected SHA-256 of the package; required for a URL, optional for "
    "a local path\n"
    "      --version <VERSION>  Version being installed; parsed from a `ZedeVIV-<version>-...` "
    "file name when omitted\n"
    "  -h, --help               Print help\n";

constexpr const char* kSelfInstallHelp =
    "Internal: the elevated half of Install in the launcher window (`docs/plans/single-exe.md` "
    "\xC2\xA7"
    "5)\n"
    "\n"
    "Usage: zedeviv self-install [OPTIONS] --bundle <BUNDLE> --handover <HANDOVER>\n"
    "\n"
    "Options:\n"
    "      --bundle <BUNDLE>      The application bundle (macOS) or the executable (Windows) to "
    "install\n"
    "      --config <CONFIG>      Path to the non-secret JSON configuration\n"
    "      --handover <HANDOVER>  The portable instance's `handover.bin`\n"
    "  -h, --help                 Print help\n";

constexpr const char* kRunHelp =
    "Run the service in the foreground (the service manager owns lifetime)\n"
    "\n"
    "Usage: zedeviv run [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>  Path to the non-secret JSON configuration\n"
    "  -h, --help             Print help\n";

constexpr const char* kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: zedeviv help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

TEST(CliHelp, PagesAndVersionGoToStandardOutputWithStatusZero) {
  const struct {
    Args args;
    const char* text;
  } cases[] = {
      {{"--help"}, kTopHelp},
      {{"-h"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"--config", "x.json", "--help"}, kTopHelp},
      {{"help", "init"}, kInitHelp},
      {{"init", "--help"}, kInitHelp},
      {{"init", "-h"}, kInitHelp},
      {{"update", "--help"}, kUpdateHelp},
      {{"update", "--from", "f", "--help"}, kUpdateHelp},
      {{"help", "self-install"}, kSelfInstallHelp},
      {{"run", "--help", "--bogus"}, kRunHelp},
      {{"help", "help"}, kHelpHelp},
      {{"--version"}, "pelm-service 0.1.351\n"},
      {{"-V"}, "pelm-service 0.1.351\n"},
      {{"--version", "check"}, "pelm-service 0.1.351\n"},
  };
  for (const auto& c : cases) {
    const argparse::Exit exit = stopped(c.args);
    EXPECT_EQ(exit.status, 0) << c.args.front();
    EXPECT_TRUE(exit.to_stdout) << c.args.front();
    EXPECT_EQ(exit.text, c.text) << c.args.front();
  }
}

TEST(CliHelp, HiddenSubcommandsAreNotListedButParse) {
  const std::string help = stopped({"--help"}).text;
  EXPECT_EQ(help.find("  service"), std::string::npos);
  EXPECT_EQ(help.find("self-install"), std::string::npos);
  EXPECT_EQ(parsed({"service"}).command, Command(command::Service{}));
  EXPECT_EQ(
      parsed({"self-install", "--bundle", "/Applications/ZedeVIV.app", "--handover", "h"}).command,
      Command(command::SelfInstall{"/Applications/ZedeVIV.app", "h"}));
}

std::string usage_error(const std::string& message, const std::string& usage,
                        const std::string& tip = "") {
  std::string text = "error: " + message + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  if (!usage.empty()) text += "Usage: " + usage + "\n\n";
  return text + "For more information, try '--help'.\n";
}

TEST(CliErrors, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::string top = "zedeviv [OPTIONS] <COMMAND>";
  const struct {
    Args args;
    std::string text;
  } cases[] = {
      {{"--x"}, usage_error("unexpected argument '--x' found", top)},
      {{"--agent"}, usage_error("unexpected argument '--agent' found", top)},
      {{"AGENT"}, usage_error("unrecognized subcommand 'AGENT'", top)},
      {{"Agent", "x"}, usage_error("unrecognized subcommand 'Agent'", top)},
      {{"chek"},
       usage_error("unrecognized subcommand 'chek'", top, "a similar subcommand exists: 'check'")},
      {{"--confg", "check"},
       usage_error("unexpected argument '--confg' found", "zedeviv --config <CONFIG> <COMMAND>",
                   "a similar argument exists: '--config'")},
      {{"--gw", "x", "init"},
       usage_error("unexpected argument '--gw' found", top, "'init --gw' exists")},
      {{"-x"}, usage_error("unexpected argument '-x' found", top)},
      {{"update"},
       usage_error("the following required arguments were not provided:\n  --from <FROM>",
                   "zedeviv update --from <FROM>")},
      {{"update", "--sha256", "abc"},
       usage_error("the following required arguments were not provided:\n  --from <FROM>",
                   "zedeviv update --from <FROM> --sha256 <SHA256>")},
      {{"self-install", "--bundle", "x"},
       usage_error("the following required arguments were not provided:\n  --handover <HANDOVER>",
                   "zedeviv self-install --bundle <BUNDLE> --handover <HANDOVER>")},
      {{"self-install"},
       usage_error("the following required arguments were not provided:\n  --bundle "
                   "<BUNDLE>\n  --handover <HANDOVER>",
                   "zedeviv self-install --bundle <BUNDLE> --handover <HANDOVER>")},
      {{"--config", "x.json"},
       usage_error("'zedeviv' requires a subcommand but one was not provided\n  [subcommands: "
                   "init, run, install, uninstall, check, identity, update, help]",
                   top)},
      {{"--config"},
       usage_error("a value is required for '--config <CONFIG>' but none was supplied", "")},
      {{"check", "--config"},
       usage_error("a value is required for '--config <CONFIG>' but none was supplied", "")},
      {{"--config", "--help"},
       usage_error("a value is required for '--config <CONFIG>' but none was supplied", "")},
      {{"check", "--version"},
       usage_error("unexpected argument '--version' found", "zedeviv check [OPTIONS]")},
      {{"check", "extra"},
       usage_error("unexpected argument 'extra' found", "zedeviv check [OPTIONS]")},
      {{"init", "help"}, usage_error("unexpected argument 'help' found", "zedeviv init [OPTIONS]")},
      {{"--config", "a", "--config", "b", "check"},
       usage_error("the argument '--config <CONFIG>' cannot be used multiple times", top)},
      {{"init", "--allow-insecure-ws", "--allow-insecure-ws"},
       usage_error("the argument '--allow-insecure-ws' cannot be used multiple times",
                   "zedeviv init [OPTIONS]")},
      {{"init", "--allow-insecure-ws=true"},
       usage_error("unexpected value 'true' for '--allow-insecure-ws' found; no more were expected",
                   "zedeviv init --allow-insecure-ws")},
      {{"init", "--gw", "\xff"},
       usage_error("invalid UTF-8 was detected in one or more arguments",
                   "zedeviv init [OPTIONS]")},
      {{"update", "--from=\xc3"},
       usage_error("invalid UTF-8 was detected in one or more arguments",
                   "zedeviv update [OPTIONS] --from <FROM>")},
      {{"help", "nosuch"}, usage_error("unrecognized subcommand 'nosuch'", top)},
      {{"help", "init", "more"},
       usage_error("unrecognized subcommand 'more'", "zedeviv init [OPTIONS]")},
      {{"--", "check"},
       usage_error("unexpected argument 'check' found", top,
                   "subcommand 'check' exists; to use it, remove the '--' before it")},
  };
  for (const auto& c : cases) {
    const argparse::Exit exit = stopped(c.args);
    EXPECT_EQ(exit.status, 2) << c.args.front();
    EXPECT_FALSE(exit.to_stdout) << c.args.front();
    EXPECT_EQ(exit.text, c.text) << c.args.front();
  }
}

TEST(CliErrors, NoArgumentsAtAllShowTheHelpAsAnError) {
  const argparse::Exit exit = stopped({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_FALSE(exit.to_stdout);
  EXPECT_EQ(exit.text, kTopHelp);
}

TEST(CliParse, GlobalConfigBeforeOrAfterTheSubcommandGivesTheSameCommand) {
  const Cli expected{std::filesystem::path("/etc/z.json"), command::Check{}};
  EXPECT_EQ(parsed({"--config", "/etc/z.json", "check"}), expected);
  EXPECT_EQ(parsed({"check", "--config", "/etc/z.json"}), expected);
  EXPECT_EQ(parsed({"--config=/etc/z.json", "check"}), expected);
  EXPECT_EQ(parsed({"check", "--config=/etc/z.json"}), expected);
  // Given on both sides, the one after the subcommand wins.
  EXPECT_EQ(parsed({"--config", "a", "check", "--config", "/etc/z.json"}), expected);
  EXPECT_EQ(parsed({"check"}), (Cli{std::nullopt, command::Check{}}));
}

TEST(CliParse, EverySubcommandWithItsFields) {
  const struct {
    Args args;
    Command command;
  } cases[] = {
      {{"init"}, command::Init{std::nullopt, false, std::nullopt}},
      {{"init", "--gw", "https://gw.example", "--allow-insecure-ws", "--token-from", "/tmp/p.pkg"},
       command::Init{"https://gw.example", true, std::filesystem::path("/tmp/p.pkg")}},
      {{"init", "--gw=ws://localhost:1/x", "--token-from=t"},
       command::Init{"ws://localhost:1/x", false, std::filesystem::path("t")}},
      {{"run"}, command::Run{}},
      {{"install"}, command::Install{}},
      {{"uninstall"}, command::Uninstall{}},
      {{"service"}, command::Service{}},
      {{"check"}, command::Check{}},
      {{"self-install", "--handover=h.bin", "--bundle", "b.app"},
       command::SelfInstall{"b.app", "h.bin"}},
      {{"identity"}, command::Identity{}},
      {{"update", "--from", "f.dmg"}, command::Update{"f.dmg", std::nullopt, std::nullopt}},
      {{"update", "--from", "f", "--version", "0.1.352"},
       command::Update{"f", std::nullopt, "0.1.352"}},
      {{"update", "--version=X", "--sha256", " AB ", "--from="}, command::Update{"", " AB ", "X"}},
      // A value may start with a dash when it is attached, and "-" is a value.
      {{"update", "--from=--odd"}, command::Update{"--odd", std::nullopt, std::nullopt}},
      {{"update", "--from", "-"}, command::Update{"-", std::nullopt, std::nullopt}},
      // After "--" the next word is the pending option's value.
      {{"update", "--from", "--", "--odd"}, command::Update{"--odd", std::nullopt, std::nullopt}},
      {{"check", "--"}, command::Check{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.args).command, c.command) << c.args.front() << " " << c.args.size();
  }
}

TEST(CliParse, PathValuesKeepAnyBytes) {
  const std::string raw = "/tmp/\xff\xfe-conf.json";
  EXPECT_EQ(parsed({"--config", raw, "check"}).config->native(), raw);
  EXPECT_EQ(std::get<command::Init>(parsed({"init", "--token-from", "\x80"}).command)
                .token_from->native(),
            "\x80");
  // The empty path passes the parser; the command refuses it later.
  EXPECT_EQ(parsed({"--config=", "check"}).config->native(), "");
}

TEST(CliParse, CommandNamesFollowTheDispatchOrder) {
  EXPECT_EQ(command_name(command::Init{}), "init");
  EXPECT_EQ(command_name(command::Service{}), "service");
  EXPECT_EQ(command_name(command::SelfInstall{}), "self-install");
  EXPECT_EQ(command_name(command::Update{}), "update");
}

TEST(CliParse, MatchesWithoutASubcommandDoNotConvert) {
  argparse::Matches m;
  m.values.emplace_back("config", "x");
  EXPECT_EQ(from_matches(m).error(), "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace pelm_service::cli
