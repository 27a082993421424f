#include "pelm-service/src/platform/facts.hpp"

#include <algorithm>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::platform::facts {

namespace {

using linux_host::facts::FactSource;
using linux_host::facts::LinkAddress;

linux_host::facts::LinuxFactSource machine_source() {
  return linux_host::facts::LinuxFactSource(pelm_base::paths::system("/"));
}

std::string clean(std::string_view bytes) {
  return std::string(
      pelm_base::text::trim_unicode_whitespace(pelm_base::text::to_utf8_lossy(bytes)));
}

// Every text here went through the lossy conversion, so it is valid UTF-8
// and the writer cannot refuse it.
void append_json_string(std::string& out, std::string_view text) {
  if (!pelm_base::json::append_string(text, out)) {
    (void)pelm_base::json::append_string(pelm_base::text::to_utf8_lossy(text), out);
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::uint32_t non_negative(const std::expected<std::int32_t, int>& v) {
  return v.has_value() && *v > 0 ? static_cast<std::uint32_t>(*v) : 0;
}

}  // namespace

std::string sysctl_string(FactSource& source, std::string_view name) {
  std::string bytes = source.sysctl_bytes(name);
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return clean(bytes);
}

std::string sysctl_string(std::string_view name) {
  auto source = machine_source();
  return sysctl_string(source, name);
}

std::expected<std::int32_t, int> sysctl_int(std::string_view name) {
  return machine_source().sysctl_int(name);
}

std::string virtualization_of(const std::expected<std::int32_t, int>& hv_vmm_present,
                              std::string_view model) {
  if (!hv_vmm_present.has_value() || *hv_vmm_present == 0) return "none";
  return model.size() >= 10 && model.starts_with("VirtualMac") ? "apple" : "unknown";
}

std::string normalize_firmware_uuid(std::string_view trimmed) {
  if (trimmed.empty()) return "";
  const std::string lower = pelm_base::text::ascii_lowercase(trimmed);
  std::string compact;
  for (const char c : lower) {
    if (c != '-') compact.push_back(c);
  }
  const bool valid = lower.size() == 36 && compact.size() == 32 &&
                     std::all_of(compact.begin(), compact.end(), is_hex) &&
                     compact.find_first_not_of('0') != std::string::npos &&
                     compact.find_first_not_of('f') != std::string::npos;
  return valid ? lower : "";
}

std::vector<std::string> mac_addresses_of(const std::vector<LinkAddress>& links) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  for (const LinkAddress& link : links) {
    if (!link.ethernet || link.address.size() != 6 || !link.interface_name.starts_with("en")) {
      continue;
    }
    if (std::all_of(link.address.begin(), link.address.end(), [](auto b) { return b == 0; })) {
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < 6; ++i) {
      if (i > 0) text.push_back(':');
      text.push_back(kHex[link.address[i] >> 4]);
      text.push_back(kHex[link.address[i] & 0x0f]);
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxMacAddresses) out.resize(kMaxMacAddresses);
  return out;
}

MachineFacts collect_from(FactSource& source) {
  MachineFacts f;
  f.platform = std::string(kPlatform);
  f.os_version = sysctl_string(source, "kern.osproductversion");
  f.os_build = sysctl_string(source, "kern.osversion");
  f.arch = sysctl_string(source, "hw.machine");
  if (const auto host = source.hostname_bytes()) f.hostname = clean(*host);
  f.hardware_vendor = std::string(kHardwareVendor);
  f.model_identifier = sysctl_string(source, "hw.model");
  if (auto product = source.product_name_bytes()) {
    if (const auto zero = product->find('\0'); zero != std::string::npos) product->resize(zero);
    f.hardware_model = clean(*product);
  }
  if (f.hardware_model.empty()) f.hardware_model = f.model_identifier;
  f.serial_number = clean(source.platform_expert_property("IOPlatformSerialNumber").value_or(""));
  f.virtualization =
      virtualization_of(source.sysctl_int("kern.hv_vmm_present"), f.model_identifier);
  f.cpu_model = sysctl_string(source, "machdep.cpu.brand_string");
  f.cpu_cores = non_negative(source.sysctl_int("hw.physicalcpu"));
  f.cpu_threads = non_negative(source.sysctl_int("hw.logicalcpu"));
  if (f.cpu_threads == 0) f.cpu_threads = f.cpu_cores;
  f.memory_total_bytes = source.sysctl_u64("hw.memsize").value_or(0);
  f.firmware_uuid = normalize_firmware_uuid(
      clean(source.platform_expert_property("IOPlatformUUID").value_or("")));
  f.board_serial = "";
  f.disk_serial = clean(source.first_disk_serial().value_or(""));
  if (const auto links = source.link_addresses()) f.mac_addresses = mac_addresses_of(*links);
  return f;
}

MachineFacts collect() {
  auto source = machine_source();
  return collect_from(source);
}

std::string to_json(const MachineFacts& f) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  };
  auto number = [&](std::string_view name, std::uint64_t value) {
    key(name);
    out += std::to_string(value);
  };
  text("platform", f.platform);
  text("os_version", f.os_version);
  text("os_build", f.os_build);
  text("arch", f.arch);
  text("hostname", f.hostname);
  text("hardware_vendor", f.hardware_vendor);
  text("hardware_model", f.hardware_model);
  text("model_identifier", f.model_identifier);
  text("serial_number", f.serial_number);
  text("virtualization", f.virtualization);
  text("cpu_model", f.cpu_model);
  number("cpu_cores", f.cpu_cores);
  number("cpu_threads", f.cpu_threads);
  number("memory_total_bytes", f.memory_total_bytes);
  text("firmware_uuid", f.firmware_uuid);
  text("board_serial", f.board_serial);
  text("disk_serial", f.disk_serial);
  key("mac_addresses");
  out.push_back('[');
  for (std::size_t i = 0; i < f.mac_addresses.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, f.mac_addresses[i]);
  }
  out += "]}";
  return out;
}

}  // namespace pelm_service::platform::facts

namespace pelm_service::platform {

std::string platform_expert_property(std::string_view key) {
  linux_host::facts::LinuxFactSource source(pelm_base::paths::system("/"));
  const auto value = source.platform_expert_property(key);
  if (!value) return "";
  return std::string(
      pelm_base::text::trim_unicode_whitespace(pelm_base::text::to_utf8_lossy(*value)));
}

}  // namespace pelm_service::platform
