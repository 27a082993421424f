// What the report collectors share: the registry and kernel-variable
// readers, the host the collectors read, and the writer of report objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/facilities/proc_sys/host.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::reports {

namespace json = pelm_base::json;
namespace hw = linux_host::hardware;
using error::ReportError;

// The host `collect_blocking()` reads: the machine itself, or in test builds
// the one a test installed.
std::shared_ptr<const hw::Host> current_host();
#ifdef PELM_TEST_HOOKS
// Null goes back to the machine.
void set_host_for_tests(std::shared_ptr<const hw::Host> host);
#endif

namespace iokit {

// The first service of `class_name`, or the failure texts of a service
// lookup ("nul byte found in provided data at position: N",
// "no IOService matches X").
std::expected<const hw::Entry*, ReportError> matching_service(const hw::Registry& reg,
                                                              std::string_view class_name);
// Every service of `class_name` ("IOServiceGetMatchingServices failed: 0x..").
std::expected<std::vector<const hw::Entry*>, ReportError> matching_services(
    const hw::Registry& reg, std::string_view class_name);
const hw::RegValue* property(const hw::Entry& entry, std::string_view key);
// A string's text; a data block's bytes up to the first NUL when valid UTF-8.
std::optional<std::string> cf_string(const hw::RegValue* v);
// A boolean, or a number (non-zero is true).
std::optional<bool> cf_bool(const hw::RegValue* v);
// A registry number as signed 64-bit.
std::optional<std::int64_t> cf_number(const hw::RegValue* v);
std::optional<std::string> data_property(const hw::Entry& entry, std::string_view key);
// A data block split at NUL bytes; empty and non-UTF-8 pieces skipped.
std::optional<std::vector<std::string>> string_list_property(const hw::Entry& entry,
                                                             std::string_view key);
// The string under `key` of a dictionary value.
std::optional<std::string> dict_string(const hw::RegValue* dict, std::string_view key);
// A 6-byte data block as "9C:FC:E8:12:03:AB".
std::optional<std::string> registry_mac_address(const hw::Entry& entry, std::string_view key);

}  // namespace iokit

// A by-name kernel-variable read ("sysctlbyname(NAME): <os error>").
std::expected<void, ReportError> sysctl_by_name(const hw::SysctlTable& t, std::string_view name,
                                                void* buffer, std::size_t* length);
// A read of exactly sizeof(T) bytes ("sysctlbyname(NAME): expected N bytes, got M").
template <class T>
std::expected<T, ReportError> sysctl_fixed(const hw::SysctlTable& t, std::string_view name) {
  T value{};
  std::size_t length = sizeof value;
  if (auto r = sysctl_by_name(t, name, &value, &length); !r) return std::unexpected(r.error());
  if (length != sizeof value) {
    return std::unexpected(ReportError::platform("sysctlbyname(" + std::string(name) +
                                                 "): expected " + std::to_string(sizeof value) +
                                                 " bytes, got " + std::to_string(length)));
  }
  return value;
}

// A report object: members collected in any order, written sorted by key.
class ObjectWriter {
 public:
  ObjectWriter& put(std::string_view key, json::Value v) {
    o_.push_back(key, std::move(v));
    return *this;
  }
  template <class T>
  ObjectWriter& opt(std::string_view key, const std::optional<T>& v) {
    if (v) put(key, value_of(*v));
    return *this;
  }
  // Left out when empty.
  ObjectWriter& list(std::string_view key, const std::vector<std::string>& items);
  json::Value done() &&;

  static json::Value value_of(const std::string& s) { return json::Value(s); }
  static json::Value value_of(float f) { return json::Value(static_cast<double>(f)); }
  static json::Value value_of(bool b) { return json::Value(b); }
  template <class I>
  requires std::is_integral_v<I>
  static json::Value value_of(I i) { return json::Value(i); }

 private:
  json::Object o_;
};

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch; none when the
// date cannot be written.
std::optional<std::string> utc_seconds_text(std::int64_t seconds);

}  // namespace pelm_rmm::reports
