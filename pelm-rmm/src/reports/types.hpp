// The hardware and system report records. Each has one blocking collector,
// `collect_blocking()`, that reads the current machine (the host of
// reports/host.hpp), `collect_from(host)` for a given one, and a writer,
// `to_json()`, whose objects list their members in ascending key order and
// leave out absent optional fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux-host/facilities/proc_sys/host.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::reports {

namespace json = pelm_base::json;
using error::ReportError;
using linux_host::hardware::Host;
using JsonResult = std::expected<json::Value, json::Error>;

namespace types::system {
struct SystemReport {
  std::string uid;
  std::string os_string;
  std::string os_name;
  std::string os_version;
  std::optional<std::string> os_build;
  std::optional<std::string> device_uuid;
  std::optional<std::string> motherboard_manufacturer;
  std::optional<std::string> motherboard_model;
  std::uint64_t system_uptime = 0;
  std::int64_t last_boot = 0;  // seconds since the epoch, UTC
  std::optional<std::string> smc_version;

  static std::expected<SystemReport, ReportError> collect_blocking();
  static std::expected<SystemReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::system

namespace types::processor {
struct Processor {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::uint64_t> l2_cache_bytes;
  std::optional<std::uint64_t> l3_cache_bytes;
  std::optional<std::uint32_t> physical_core_count;
  std::optional<std::uint32_t> logical_core_count;
  std::optional<std::uint64_t> frequency_hz;
  std::optional<float> package_temperature_celsius;
};
struct ProcessorReport {
  std::vector<Processor> processors;

  static std::expected<ProcessorReport, ReportError> collect_blocking();
  static std::expected<ProcessorReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::processor

namespace types::memory {
struct MemoryModule {
  std::string uid;
  std::optional<std::string> slot_name;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint32_t> speed_mhz;
  std::optional<std::string> memory_type;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  std::optional<std::string> part_number;
};
struct MemoryReport {
  std::vector<MemoryModule> modules;

  static std::expected<MemoryReport, ReportError> collect_blocking();
  static std::expected<MemoryReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
// A memory part-number entry as reported: hexadecimal "0x..." entries
// decoded to their text, anything else as it stands.
std::string decode_part_number(const std::string& entry);
}  // namespace types::memory

namespace types::battery {
enum class PowerState : std::uint8_t { AcLine, Charging, Discharging, Critical, Offline, Unknown };
struct Battery {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  std::optional<std::string> chemistry;
  std::optional<PowerState> power_state;
  bool is_rechargeable = true;
  bool is_ups = false;
  bool reports_mwh_units = false;
  std::optional<std::uint32_t> designed_capacity_mwh;
  std::optional<std::uint32_t> full_charged_capacity_mwh;
  std::optional<std::uint32_t> current_capacity_mwh;
  std::optional<std::uint32_t> cycle_count;
  std::optional<std::uint32_t> voltage_mv;
  std::optional<std::int32_t> charge_discharge_rate_mw;
  std::optional<float> temperature_celsius;
  std::optional<float> health_percent;
  std::optional<std::string> health_condition;
  std::optional<std::string> manufacture_date;
};
struct BatteryReport {
  std::vector<Battery> batteries;

  static std::expected<BatteryReport, ReportError> collect_blocking();
  static std::expected<BatteryReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::battery

namespace types::video {
struct VideoDisplay {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> max_resolution;
  bool is_retina = false;
  std::optional<std::string> serial;
};
struct Gpu {
  std::string uid;
  std::optional<std::string> model;
  std::optional<std::uint64_t> memory_size_bytes;
  std::optional<std::uint32_t> core_count;
  std::optional<std::string> driver_version;
  std::optional<float> temperature_celsius;
  std::optional<std::uint64_t> core_clock_hz;
  std::optional<std::uint64_t> memory_clock_hz;
  std::vector<VideoDisplay> displays;
};
struct VideoReport {
  std::vector<Gpu> gpus;

  static std::expected<VideoReport, ReportError> collect_blocking();
  static std::expected<VideoReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::video

namespace types::printer {
struct Printer {
  std::string uid;
  std::optional<std::string> model;
  std::optional<std::string> status;
  bool is_local = false;
  bool is_default = false;
};
struct PrinterReport {
  std::vector<Printer> printers;

  static std::expected<PrinterReport, ReportError> collect_blocking();
  static std::expected<PrinterReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::printer

namespace types::network {
struct NetworkAdapter {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> service_name;
  std::optional<std::string> interface_name;
  std::optional<std::string> mac_address;
  std::optional<std::string> adapter_type;
  std::optional<std::string> connection_status;
  bool is_active = false;
  bool is_primary = false;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> subnet_masks;
  std::vector<std::string> broadcast_addresses;
  std::vector<std::string> dns_servers;
  std::optional<std::string> router_address;
  std::optional<std::string> domain;
  std::optional<std::uint64_t> speed_mbps;
  std::optional<std::uint64_t> bytes_in;
  std::optional<std::uint64_t> bytes_out;
};
struct NetworkReport {
  std::vector<NetworkAdapter> adapters;

  static std::expected<NetworkReport, ReportError> collect_blocking();
  static std::expected<NetworkReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
// The name servers of a resolver configuration text, in file order.
std::vector<std::string> parse_name_servers(std::string_view text);
}  // namespace types::network

namespace types::devices {
struct UsbDevice {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> version;
  std::optional<std::uint32_t> speed_mbps;
  std::optional<std::string> device_class;
  std::vector<UsbDevice> children;
};
struct AudioDevice {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> transport;
  std::optional<std::uint32_t> input_channels;
  std::optional<std::uint32_t> output_channels;
  bool is_default_input = false;
  bool is_default_output = false;
};
struct BluetoothDevice {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> manufacturer;
  std::optional<std::string> device_class;
  bool is_connected = false;
  bool is_paired = false;
};
struct BluetoothController {
  std::string uid;
  std::optional<std::string> address;
  std::optional<std::string> state;
  std::optional<std::string> chipset;
  std::optional<std::string> firmware_version;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> transport;
  bool built_in = false;
};
struct DevicesReport {
  std::vector<UsbDevice> usb;
  std::vector<AudioDevice> audio;
  std::optional<BluetoothController> bluetooth_controller;
  std::vector<BluetoothDevice> bluetooth;

  static std::expected<DevicesReport, ReportError> collect_blocking();
  static std::expected<DevicesReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::devices

namespace types::storage {
struct LogicalDisk {
  std::string uid;
  std::optional<std::string> bsd_name;
  std::optional<std::string> filesystem;
  std::optional<std::string> label;
  std::optional<std::uint64_t> space_total_bytes;
  std::optional<std::uint64_t> space_free_bytes;
  std::optional<bool> journaling_supported;
  std::optional<bool> is_journaling;
  bool is_read_only = false;
  std::optional<bool> preserves_case;
  bool is_startup = false;
  bool auto_backup_enabled = false;
};
struct Partition {
  std::string uid;
  std::optional<std::string> name;
  std::optional<std::string> partition_type;
  std::optional<std::uint64_t> size_bytes;
  bool is_primary = true;
  bool is_bootable = false;
  bool is_read_only = false;
  std::vector<LogicalDisk> logical_disks;
};
struct PhysicalDisk {
  std::string uid;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> interface;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> size_bytes;
  bool is_removable = false;
  bool is_detachable = false;
  bool smart_capable = false;
  std::vector<std::string> smart_failed_attributes;
  std::vector<Partition> partitions;
};
struct StorageReport {
  std::vector<PhysicalDisk> disks;

  static std::expected<StorageReport, ReportError> collect_blocking();
  static std::expected<StorageReport, ReportError> collect_from(const Host& host);
  JsonResult to_json() const;
};
}  // namespace types::storage

namespace types::firewall {
struct FirewallReport {
  std::string uid;
  std::optional<bool> enabled;
  std::optional<bool> enabled_private;
  std::optional<bool> enabled_public;
  std::optional<bool> enabled_domain;

  // This platform has no source for it: always not supported, without
  // touching the system.
  static std::expected<FirewallReport, ReportError> collect_blocking();
  JsonResult to_json() const;
};
}  // namespace types::firewall

using types::battery::BatteryReport;
using types::devices::DevicesReport;
using types::firewall::FirewallReport;
using types::memory::MemoryReport;
using types::network::NetworkReport;
using types::printer::PrinterReport;
using types::processor::ProcessorReport;
using types::storage::StorageReport;
using types::system::SystemReport;
using types::video::VideoReport;

}  // namespace pelm_rmm::reports
