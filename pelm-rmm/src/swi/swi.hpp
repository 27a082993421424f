// Software inventory: the application bundles of the standard application
// folders and the launchd jobs of the standard launchd folders, and on a
// Linux desktop the desktop entries of the application folders (with their
// dpkg packages) and systemd's service units.
//
//   auto apps = swi::ApplicationsReport::collect_blocking();   // never fails
//   json::Value payload = swi::write_applications(*apps);
//
// Both only read the file system. Unreadable folders, files and keys are
// skipped or leave fields absent. The system folders are fixed locations
// (moved under the test root in test builds); the user's folders follow HOME.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::swi {

namespace json = pelm_base::json;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace types::applications {

enum class ApplicationScope : std::uint8_t { System, User };

struct Application {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> bundle_id;
  std::optional<std::string> publisher;
  std::optional<std::string> install_location;
  std::optional<UtcTime> install_date;
  std::optional<std::string> source;
  std::optional<std::string> architecture;
  ApplicationScope scope = ApplicationScope::System;
  std::optional<std::string> user_sid;
  std::optional<std::string> username;
};

struct ApplicationsReport {
  std::vector<Application> applications;
  static std::expected<ApplicationsReport, error::ReportError> collect_blocking();
};

}  // namespace types::applications

namespace types::services {

enum class ServiceState : std::uint8_t { Running, Stopped, StartPending, StopPending, Unknown };
enum class StartType : std::uint8_t { Auto, AutoDelayed, Manual, Disabled, OnDemand };
enum class ServiceScope : std::uint8_t { System, User };

struct Service {
  std::string uid;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  ServiceState state = ServiceState::Unknown;
  std::optional<StartType> start_type;
  std::optional<std::string> path;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> user;
  ServiceScope scope = ServiceScope::System;
};

struct ServicesReport {
  std::vector<Service> services;
  static std::expected<ServicesReport, error::ReportError> collect_blocking();
};

}  // namespace types::services

using types::applications::Application;
using types::applications::ApplicationScope;
using types::applications::ApplicationsReport;
using types::services::Service;
using types::services::ServiceScope;
using types::services::ServicesReport;
using types::services::ServiceState;
using types::services::StartType;

std::string_view to_string(ApplicationScope scope);
std::string_view to_string(ServiceState state);
std::string_view to_string(StartType type);
std::string_view to_string(ServiceScope scope);

// The payloads: {"applications": [...]} and {"services": [...]}, members of
// every object in ascending order of their names, absent fields left out.
json::Value write_applications(const ApplicationsReport& report);
json::Value write_services(const ServicesReport& report);

namespace macos {

// A folder to look in and the scope of what is found there.
template <class Scope>
struct Folder {
  std::filesystem::path path;
  Scope scope;
};

// The architecture of an executable from its first 8 bytes: "universal",
// "x86", "arm64", "x86_64", "unknown", or none for anything else.
std::optional<std::string> classify_executable(std::string_view first_bytes);

namespace applications {
// The standard folders: /Applications, /Applications/Utilities,
// /System/Applications, then $HOME/Applications.
std::vector<Folder<ApplicationScope>> standard_folders();
std::vector<Application> collect(const std::vector<Folder<ApplicationScope>>& folders);
}  // namespace applications

namespace services {
// /System/Library/LaunchDaemons, /Library/LaunchDaemons,
// /System/Library/LaunchAgents, /Library/LaunchAgents,
// $HOME/Library/LaunchAgents.
std::vector<Folder<ServiceScope>> standard_folders();
std::vector<Service> collect(const std::vector<Folder<ServiceScope>>& folders);
}  // namespace services

}  // namespace macos

// The same for a Linux desktop, from the linux-host layers that read them:
// applications from desktop entries (facilities/xdg) with their dpkg
// packages (facilities/dpkg), services from systemd's unit files
// (facilities/systemd).
namespace desktop {
// Desktop entries of type Application that are neither hidden nor kept out
// of menus, in /usr/local/share/applications, /usr/share/applications, then
// each account's ~/.local/share/applications: the entry's Name, its file id
// as the bundle id, the program (TryExec, else Exec, found in the program
// folders) or else the entry as the location; for an entry a dpkg package
// installed, the package's version, architecture and install time with the
// source "dpkg", otherwise the source "Manual".
std::vector<Application> collect_applications();
// One service per unit name (templates and links left out), the first in
// systemd's order of precedence (/etc, /run, /usr/local/lib, /lib,
// /usr/lib, then the user unit folders): the unit's Description as the
// display name, the ExecStart program as the path, User; masked units
// disabled, enabled ones (wanted or required by a target) auto, others
// manual when they can be enabled, on demand when they cannot.
std::vector<Service> collect_services();
}  // namespace desktop

}  // namespace pelm_rmm::swi
