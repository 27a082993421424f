// launchd's domains and service targets as the launchctl stand-in knows them.
//
// A domain is where a job lives and whose rights it runs with:
// - "system": daemons, run as root (or as the job file's UserName);
// - "gui/<uid>": the agents of one user's graphical session, run as that user;
// - the login window: agents loaded with "-S LoginWindow", run as root. It has
//   no textual form on the command line; jobs there are named by their files.
// A service target is a domain and a job label: "system/com.zedeviv.service",
// "gui/501/com.zedeviv.remote-agent.u501.iabc".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace linux_host::launchd {

struct Domain {
  enum class Kind { system, gui, login_window };
  Kind kind = Kind::system;
  uid_t uid = 0;  // the user of a gui domain; 0 otherwise

  static Domain system() { return {Kind::system, 0}; }
  static Domain gui(uid_t uid) { return {Kind::gui, uid}; }
  static Domain login_window() { return {Kind::login_window, 0}; }

  // "system", "gui/501", "loginwindow".
  std::string text() const;
  // The name of the domain's directory in the state directory: "system",
  // "gui-501", "loginwindow".
  std::string directory_name() const;
  // "system/<label>", "gui/501/<label>"; the login window has no target
  // form and gives "loginwindow/<label>" for messages.
  std::string service_target(std::string_view label) const;
  // launchd's words for the domain in "Could not find service ... in domain
  // for ...": "system", "user gui: 501", "loginwindow".
  std::string description() const;

  bool operator==(const Domain&) const = default;
};

// "system" or "gui/<uid>" (a decimal uid without sign or leading zeros, at
// most 4294967294).
std::optional<Domain> parse_domain(std::string_view text);

// "system/<label>" or "gui/<uid>/<label>" with a non-empty label.
std::optional<std::pair<Domain, std::string>> parse_service_target(std::string_view text);

// `Could not find service "<label>" in domain for <description>`: launchd's
// answer to a request for a job it does not know.
std::string service_not_found_text(const Domain& domain, std::string_view label);

}  // namespace linux_host::launchd
