// The combined report on this machine: all ten collectors on the blocking
// pool and the combined object written to text; and the writer alone over a
// record with many adapters and disks.
#include <benchmark/benchmark.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm/src/reports/reports.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace reports = pelm_rmm::reports;

void BM_ReportAll(benchmark::State& state) {
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "bench-reports")};
  for (auto _ : state) {
    const reports::AllReports all = rt.block_on(reports::collect_all());
    auto v = reports::write_all_reports(all);
    auto text = json::write(*v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReportAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteLargeRecords(benchmark::State& state) {
  reports::AllReports all;
  reports::NetworkReport net;
  for (int i = 0; i < 64; ++i) {
    reports::types::network::NetworkAdapter a;
    a.uid = std::string(64, 'a');
    a.name = a.interface_name = "en" + std::to_string(i);
    a.ip_addresses = {"192.0.2.1", "2001:db8::1"};
    a.dns_servers = {"192.0.2.53"};
    a.bytes_in = 1;
    net.adapters.push_back(std::move(a));
  }
  all.network = std::move(net);
  reports::StorageReport storage;
  for (int d = 0; d < 16; ++d) {
    reports::types::storage::PhysicalDisk disk;
    disk.uid = std::string(64, 'd');
    for (int p = 0; p < 8; ++p) {
      reports::types::storage::Partition part;
      part.uid = std::string(64, 'p');
      part.logical_disks.emplace_back();
      disk.partitions.push_back(std::move(part));
    }
    storage.disks.push_back(std::move(disk));
  }
  all.storage = std::move(storage);
  for (auto _ : state) {
    auto v = reports::write_all_reports(all);
    auto text = json::write(*v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteLargeRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
