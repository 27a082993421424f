// Running the report collectors: one collector as a blocking-pool job, and
// the combined report that runs all ten at once.
//
//   auto r = co_await reports::collect_async<reports::NetworkReport>();
//   reports::AllReports all = co_await reports::collect_all();
//   auto payload = reports::write_all_reports(all);   // {"battery":..,"devices":..}
#pragma once

#include <concepts>
#include <optional>
#include <string_view>

#include "pelm-base/src/async/task.hpp"
#include "pelm-rmm/src/reports/types.hpp"

namespace pelm_rmm::reports {

// A record type with a blocking collector and a writer.
template <class R>
concept Report = requires(const R& r) {
  { R::collect_blocking() } -> std::same_as<std::expected<R, ReportError>>;
  { r.to_json() } -> std::same_as<JsonResult>;
};

// The join failure of a collector's job as its error.
ReportError join_failure(const pelm_base::async::JoinError& e);

// Runs R's collector on the blocking pool of the current runtime. When the
// awaiting side goes away first, the job still runs to its end.
template <Report R>
pelm_base::async::Task<std::expected<R, ReportError>> collect_async() {
  const pelm_base::async::Executor ex = co_await pelm_base::async::current_executor;
  auto handle = pelm_base::async::spawn_blocking(ex, &R::collect_blocking);
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(join_failure(joined.error()));
  co_return std::move(*joined);
}

// Every report that succeeded; a failed one is absent.
struct AllReports {
  std::optional<SystemReport> system;
  std::optional<BatteryReport> battery;
  std::optional<DevicesReport> devices;
  std::optional<FirewallReport> firewall;
  std::optional<MemoryReport> memory;
  std::optional<NetworkReport> network;
  std::optional<PrinterReport> printer;
  std::optional<ProcessorReport> processor;
  std::optional<StorageReport> storage;
  std::optional<VideoReport> video;
};

// Logs the warning "report failed" (fields report, error) for an error.
void log_report_failed(std::string_view name, const ReportError& e);

template <class T>
std::optional<T> warn_on_err(std::string_view name, std::expected<T, ReportError> outcome) {
  if (outcome) return std::move(*outcome);
  log_report_failed(name, outcome.error());
  return std::nullopt;
}

// Runs the ten collectors concurrently; never fails.
pelm_base::async::Task<AllReports> collect_all();

// One object with a member per present report, in key order.
JsonResult write_all_reports(const AllReports& all);

}  // namespace pelm_rmm::reports
