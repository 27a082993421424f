// Execution of one parsed service command line.
#pragma once

#include <string>
#include <utility>

#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/cli/cli.hpp"

namespace pelm_service::cli {

// The error of a failed command: the entry prints "Error: " and this text and
// exits with status 1.
class CommandError {
 public:
  explicit CommandError(std::string text) : text_(std::move(text)) {}
  const std::string& to_string() const { return text_; }

 private:
  std::string text_;
};

using CommandResult = std::expected<void, CommandError>;

// Runs the command; its result decides the exit status (0 or 1).
CommandResult run_command(const Cli& cli);

}  // namespace pelm_service::cli
