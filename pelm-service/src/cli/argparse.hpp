// A small command-line parser for the service command line.
//
// The service command line keeps the grammar, help layout, usage lines,
// error messages and exit statuses of a clap-4 (Rust) parser, which existing
// scripts, installers and people already know. CLI11 lays out its help and
// words its errors differently, and reproducing these texts on top of it
// would take more code than this parser, so the parser is our own:
//
// - long options, `--opt value` and `--opt=value`; the parser's own `-h`,
//   `--help`, `-V` and `--version` (the version on the top command only);
// - options marked global are accepted before and after the subcommand name;
// - a `help` subcommand on every command that has subcommands;
// - values are raw bytes; a Text value must be valid UTF-8, a Path value may
//   hold any bytes;
// - help and version end the parse with status 0 (standard output), usage
//   errors with status 2 (standard error).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelm_service::cli::argparse {

enum class ValueKind : std::uint8_t {
  Flag,  // no value: present or absent
  Path,  // any bytes
  Text,  // must be valid UTF-8
};

struct OptionSpec {
  std::string long_name;   // without the leading "--"
  std::string value_name;  // shown as <VALUE>; empty for a flag
  ValueKind kind = ValueKind::Flag;
  bool required = false;
  bool global = false;  // also accepted after the name of any subcommand
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string about;    // the one-line description
  std::string version;  // non-empty: the command has -V/--version
  bool hidden = false;  // left out of the help listing, still accepted
  bool subcommand_required = false;
  std::vector<OptionSpec> options;  // in help order
  std::vector<CommandSpec> subcommands;
};

// What a successful parse found for one command.
struct Matches {
  // Option values by long name, in the order given; a flag has an empty value.
  std::vector<std::pair<std::string, std::string>> values;
  // The chosen subcommand's name and, as the only element of `sub`, its matches.
  std::string subcommand;
  std::vector<Matches> sub;

  const std::string* value_of(std::string_view long_name) const;
  bool has(std::string_view long_name) const { return value_of(long_name) != nullptr; }
};

// The parse ended the process's business: help or version output (status 0,
// standard output) or a usage error (status 2, standard error).
struct Exit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

using Outcome = std::variant<Matches, Exit>;

// Parses `args` (without the program path) against `root`, which is shown
// under the program name `bin_name` in usage and help texts.
Outcome parse(const CommandSpec& root, std::string_view bin_name,
              std::span<const std::string> args);

}  // namespace pelm_service::cli::argparse
