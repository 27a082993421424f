// The fixed record of hardware and operating-system facts that the service
// sends with its registration. Collection never fails: a fact that cannot be
// read is empty (text) or 0 (number), and every text is trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/facilities/proc_sys/fact_source.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_service::platform::facts {

// Fields in the order of the registration's JSON keys.
struct MachineFacts {
  std::string platform;  // always "macos"
  std::string os_version;
  std::string os_build;
  std::string arch;
  std::string hostname;
  std::string hardware_vendor;  // always "Apple"
  std::string hardware_model;
  std::string model_identifier;
  std::string serial_number;
  std::string virtualization;  // "none", "apple" or "unknown"
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  std::uint32_t cpu_threads = 0;
  std::uint64_t memory_total_bytes = 0;
  std::string firmware_uuid;
  std::string board_serial;  // always empty
  std::string disk_serial;
  std::vector<std::string> mac_addresses;  // at most kMaxMacAddresses

  friend bool operator==(const MachineFacts&, const MachineFacts&) = default;
};

inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kHardwareVendor = "Apple";
inline constexpr std::size_t kMaxMacAddresses = 16;

// The facts of this machine. Blocking.
MachineFacts collect();
// The facts as read from `source`.
MachineFacts collect_from(linux_host::facts::FactSource& source);

// The compact JSON object: the eighteen keys in field order.
std::string to_json(const MachineFacts& facts);

// A text variable of this machine: trailing zero bytes cut, invalid UTF-8
// replaced, trimmed; empty when unreadable.
std::string sysctl_string(std::string_view name);
std::string sysctl_string(linux_host::facts::FactSource& source, std::string_view name);
// A 32-bit integer variable, or the errno of the failure.
std::expected<std::int32_t, int> sysctl_int(std::string_view name);

// The normalisers of the facts above.
// "none" unless a hypervisor is present; then "apple" for a model beginning
// with "VirtualMac" (at least 10 bytes), else "unknown".
std::string virtualization_of(const std::expected<std::int32_t, int>& hv_vmm_present,
                              std::string_view model);
// The lower-cased UUID (dashes kept), or empty unless it is a valid UUID that
// is neither all zeros nor all "f".
std::string normalize_firmware_uuid(std::string_view trimmed);
// Ethernet addresses of interfaces whose name begins with "en", all-zero ones
// skipped, as "3c:22:fb:01:02:0a", sorted, unique, at most 16.
std::vector<std::string> mac_addresses_of(const std::vector<linux_host::facts::LinkAddress>& links);

}  // namespace pelm_service::platform::facts

namespace pelm_service::platform {

// A string property of the platform expert device, trimmed; empty when the
// entry or the property is missing or not a string. Blocking.
std::string platform_expert_property(std::string_view key);

}  // namespace pelm_service::platform
