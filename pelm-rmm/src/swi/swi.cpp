#include "pelm-rmm/src/swi/swi.hpp"

#include <algorithm>

#include "linux-host/facilities/dpkg/packages.hpp"
#include "linux-host/facilities/systemd/units.hpp"
#include "linux-host/facilities/xdg/applications.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/swi/sort.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::swi {

namespace {

void put(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.push_back(key, json::Value(*v));
}

template <class T>
void sort_and_dedupe(std::vector<T>& items) {
  // (An absent optional name orders before any value.)
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  auto last = std::unique(items.begin(), items.end(),
                          [](const T& a, const T& b) { return a.uid == b.uid; });
  items.erase(last, items.end());
}

}  // namespace

void stable_sort_and_dedupe(std::vector<Application>& items) { sort_and_dedupe(items); }
void stable_sort_and_dedupe(std::vector<Service>& items) { sort_and_dedupe(items); }

std::string_view to_string(ApplicationScope scope) {
  return scope == ApplicationScope::System ? "system" : "user";
}
std::string_view to_string(ServiceScope scope) {
  return scope == ServiceScope::System ? "system" : "user";
}
std::string_view to_string(ServiceState state) {
  switch (state) {
    case ServiceState::Running:
      return "running";
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start_pending";
    case ServiceState::StopPending:
      return "stop_pending";
    case ServiceState::Unknown:
      break;
  }
  return "unknown";
}
std::string_view to_string(StartType type) {
  switch (type) {
    case StartType::Auto:
      return "auto";
    case StartType::AutoDelayed:
      return "auto_delayed";
    case StartType::Manual:
      return "manual";
    case StartType::Disabled:
      return "disabled";
    case StartType::OnDemand:
      break;
  }
  return "on_demand";
}

namespace desktop {

std::vector<Application> collect_applications() {
  std::vector<Application> apps;
  for (auto& entry : linux_host::xdg::applications()) {
    Application app;
    app.name = std::move(entry.name);
    app.bundle_id = entry.file_id;  // the desktop file id
    app.install_location = std::move(entry.location);
    if (entry.package) {
      app.version = entry.package->version;
      app.architecture = linux_host::dpkg::machine_architecture(entry.package->architecture);
      app.install_date = entry.package->installed;
      app.source = "dpkg";
    } else {
      app.install_date = entry.created;
      app.source = "Manual";
    }
    app.scope = entry.user ? ApplicationScope::User : ApplicationScope::System;
    app.username = std::move(entry.username);
    app.uid = util::uid_hash("macos-app:" + *app.bundle_id);
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<Service> collect_services() {
  using Start = linux_host::systemd::ServiceUnit::Start;
  std::vector<Service> out;
  for (auto& unit : linux_host::systemd::service_units()) {
    Service s;
    s.uid = util::uid_hash("macos-svc:" + unit.name);
    s.name = std::move(unit.name);
    s.display_name = std::move(unit.description);
    s.path = std::move(unit.program);
    s.user = std::move(unit.user);
    switch (unit.start) {
      case Start::Masked:
        s.start_type = StartType::Disabled;
        break;
      case Start::Enabled:
        s.start_type = StartType::Auto;
        break;
      case Start::Installable:
        s.start_type = StartType::Manual;
        break;
      case Start::Static:
        s.start_type = StartType::OnDemand;  // started by another unit or on activation
        break;
    }
    s.state = ServiceState::Unknown;
    s.scope = unit.user_unit ? ServiceScope::User : ServiceScope::System;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace desktop

namespace types::applications {
std::expected<ApplicationsReport, error::ReportError> ApplicationsReport::collect_blocking() {
  auto apps = macos::applications::collect(macos::applications::standard_folders());
  auto entries = desktop::collect_applications();
  apps.insert(apps.end(), std::make_move_iterator(entries.begin()),
              std::make_move_iterator(entries.end()));
  stable_sort_and_dedupe(apps);
  return ApplicationsReport{std::move(apps)};
}
}  // namespace types::applications

namespace types::services {
std::expected<ServicesReport, error::ReportError> ServicesReport::collect_blocking() {
  auto services = macos::services::collect(macos::services::standard_folders());
  auto units = desktop::collect_services();
  services.insert(services.end(), std::make_move_iterator(units.begin()),
                  std::make_move_iterator(units.end()));
  stable_sort_and_dedupe(services);
  return ServicesReport{std::move(services)};
}
}  // namespace types::services

json::Value write_applications(const ApplicationsReport& report) {
  json::Array items;
  items.reserve(report.applications.size());
  for (const auto& a : report.applications) {
    json::Object o;
    put(o, "architecture", a.architecture);
    put(o, "bundle_id", a.bundle_id);
    if (a.install_date)
      o.push_back("install_date", json::Value(pmon::timestamp_text(*a.install_date)));
    put(o, "install_location", a.install_location);
    put(o, "name", a.name);
    put(o, "publisher", a.publisher);
    o.push_back("scope", json::Value(to_string(a.scope)));
    put(o, "source", a.source);
    o.push_back("uid", json::Value(a.uid));
    put(o, "user_sid", a.user_sid);
    put(o, "username", a.username);
    put(o, "version", a.version);
    items.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"applications", json::Value(std::move(items))}});
}

json::Value write_services(const ServicesReport& report) {
  json::Array items;
  items.reserve(report.services.size());
  for (const auto& s : report.services) {
    json::Object o;
    put(o, "description", s.description);
    put(o, "display_name", s.display_name);
    o.push_back("name", json::Value(s.name));
    put(o, "path", s.path);
    if (s.pid) o.push_back("pid", json::Value(*s.pid));
    o.push_back("scope", json::Value(to_string(s.scope)));
    if (s.start_type) o.push_back("start_type", json::Value(to_string(*s.start_type)));
    o.push_back("state", json::Value(to_string(s.state)));
    o.push_back("uid", json::Value(s.uid));
    put(o, "user", s.user);
    items.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"services", json::Value(std::move(items))}});
}

}  // namespace pelm_rmm::swi
