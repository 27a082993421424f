#include "pelm-rmm/src/reports/reports.hpp"

#include "pelm-base/src/log/log.hpp"

namespace pelm_rmm::reports {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

ReportError join_failure(const async::JoinError& e) { return ReportError::join(e.to_string()); }

void log_report_failed(std::string_view name, const ReportError& e) {
  PELM_WARN("pelm_rmm::reports", "report failed", {"report", name},
            {"error", log::display(e.to_string())});
}

namespace {

template <class R>
std::optional<R> take(std::string_view name,
                      std::expected<std::expected<R, ReportError>, async::JoinError> joined) {
  if (!joined) return warn_on_err<R>(name, std::unexpected(join_failure(joined.error())));
  return warn_on_err<R>(name, std::move(*joined));
}

template <class R>
void put(json::Object& out, std::string_view key, const std::optional<R>& report,
         std::optional<json::Error>& failure) {
  if (!report || failure) return;
  auto v = report->to_json();
  if (!v) {
    failure = std::move(v.error());
    return;
  }
  out.push_back(key, std::move(*v));
}

}  // namespace

async::Task<AllReports> collect_all() {
  const async::Executor ex = co_await async::current_executor;
  // All ten start at once, each on its own pool thread; the results are
  // taken in member order once each has finished.
  auto system = async::spawn_blocking(ex, &SystemReport::collect_blocking);
  auto battery = async::spawn_blocking(ex, &BatteryReport::collect_blocking);
  auto devices = async::spawn_blocking(ex, &DevicesReport::collect_blocking);
  auto firewall = async::spawn_blocking(ex, &FirewallReport::collect_blocking);
  auto memory = async::spawn_blocking(ex, &MemoryReport::collect_blocking);
  auto network = async::spawn_blocking(ex, &NetworkReport::collect_blocking);
  auto printer = async::spawn_blocking(ex, &PrinterReport::collect_blocking);
  auto processor = async::spawn_blocking(ex, &ProcessorReport::collect_blocking);
  auto storage = async::spawn_blocking(ex, &StorageReport::collect_blocking);
  auto video = async::spawn_blocking(ex, &VideoReport::collect_blocking);
  auto r_system = co_await system.join();
  auto r_battery = co_await battery.join();
  auto r_devices = co_await devices.join();
  auto r_firewall = co_await firewall.join();
  auto r_memory = co_await memory.join();
  auto r_network = co_await network.join();
  auto r_printer = co_await printer.join();
  auto r_processor = co_await processor.join();
  auto r_storage = co_await storage.join();
  auto r_video = co_await video.join();
  AllReports all;
  all.system = take("system", std::move(r_system));
  all.battery = take("battery", std::move(r_battery));
  all.devices = take("devices", std::move(r_devices));
  all.firewall = take("firewall", std::move(r_firewall));
  all.memory = take("memory", std::move(r_memory));
  all.network = take("network", std::move(r_network));
  all.printer = take("printer", std::move(r_printer));
  all.processor = take("processor", std::move(r_processor));
  all.storage = take("storage", std::move(r_storage));
  all.video = take("video", std::move(r_video));
  co_return all;
}

JsonResult write_all_reports(const AllReports& all) {
  json::Object out;
  std::optional<json::Error> failure;
  // Key order: the object lists its members sorted by name.
  put(out, "battery", all.battery, failure);
  put(out, "devices", all.devices, failure);
  put(out, "firewall", all.firewall, failure);
  put(out, "memory", all.memory, failure);
  put(out, "network", all.network, failure);
  put(out, "printer", all.printer, failure);
  put(out, "processor", all.processor, failure);
  put(out, "storage", all.storage, failure);
  put(out, "system", all.system, failure);
  put(out, "video", all.video, failure);
  if (failure) return std::unexpected(std::move(*failure));
  return json::Value(std::move(out));
}

}  // namespace pelm_rmm::reports
