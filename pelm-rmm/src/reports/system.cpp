// The system, processor and memory reports.
#include <algorithm>
#include <cstring>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::reports {

namespace types::system {

std::expected<SystemReport, ReportError> SystemReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<SystemReport, ReportError> SystemReport::collect_from(const Host& host) {
  SystemReport r;
  const auto version = host.system_version();
  if (version) {
    r.os_name = version->product_name.value_or("macOS");
    r.os_version = version->product_version.value_or("");
    r.os_build = version->product_build_version;
  } else {
    r.os_name = "macOS";
  }
  r.os_string = "macOS";
  const hw::Registry reg = host.registry();
  if (auto pe = iokit::matching_service(reg, "IOPlatformExpertDevice")) {
    r.device_uuid = iokit::cf_string(iokit::property(**pe, "IOPlatformUUID"));
    r.motherboard_model = iokit::cf_string(iokit::property(**pe, "model"));
  }
  if (auto smc = iokit::matching_service(reg, "AppleSMC")) {
    r.smc_version = iokit::cf_string(iokit::property(**smc, "smc-version"));
  }
  struct {
    std::int64_t sec;
    std::int64_t usec;
  } boot{};
  static_assert(sizeof boot == 16);
  const hw::SysctlTable sysctl = host.sysctl();
  auto read = sysctl_fixed<decltype(boot)>(sysctl, "kern.boottime");
  if (!read) return std::unexpected(read.error());
  boot = *read;
  if (!utc_seconds_text(boot.sec)) {
    return std::unexpected(ReportError::platform("boot time out of range"));
  }
  r.last_boot = boot.sec;
  const std::int64_t now = host.now_seconds();
  r.system_uptime = (now < 0 || now < boot.sec) ? 0 : static_cast<std::uint64_t>(now - boot.sec);
  // Without a hardware id the installation's own identity tells machines
  // apart; a model name is shared by every machine of the model.
  const std::optional<std::string> machine_id = r.device_uuid ? std::nullopt : host.machine_id();
  r.uid = util::uid_hash(r.device_uuid         ? *r.device_uuid
                         : machine_id          ? *machine_id
                         : r.motherboard_model ? *r.motherboard_model
                                               : std::string("macos"));
  r.motherboard_manufacturer = "Apple Inc.";
  return r;
}

JsonResult SystemReport::to_json() const {
  const auto boot = utc_seconds_text(last_boot);
  if (!boot) return std::unexpected(json::Error{.message = "boot time out of range"});
  ObjectWriter w;
  w.put("uid", uid)
      .put("os_string", os_string)
      .put("os_name", os_name)
      .put("os_version", os_version)
      .opt("os_build", os_build)
      .opt("device_uuid", device_uuid)
      .opt("motherboard_manufacturer", motherboard_manufacturer)
      .opt("motherboard_model", motherboard_model)
      .put("system_uptime", system_uptime)
      .put("last_boot", *boot)
      .opt("smc_version", smc_version);
  return std::move(w).done();
}

}  // namespace types::system

namespace types::processor {

std::expected<ProcessorReport, ReportError> ProcessorReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<ProcessorReport, ReportError> ProcessorReport::collect_from(const Host& host) {
  const hw::SysctlTable t = host.sysctl();
  Processor p;
  std::size_t length = 0;
  if (sysctl_by_name(t, "machdep.cpu.brand_string", nullptr, &length)) {
    if (length == 0) {
      p.name = "";
    } else {
      std::string buf(length, '\0');
      if (sysctl_by_name(t, "machdep.cpu.brand_string", buf.data(), &length)) {
        buf.resize(std::min(length, buf.size()));
        while (!buf.empty() && buf.back() == '\0') buf.pop_back();
        if (pelm_base::text::is_valid_utf8(buf)) p.name = std::move(buf);
      }
    }
  }
  if (auto v = sysctl_fixed<std::uint32_t>(t, "hw.physicalcpu")) p.physical_core_count = *v;
  if (auto v = sysctl_fixed<std::uint32_t>(t, "hw.logicalcpu")) p.logical_core_count = *v;
  if (auto v = sysctl_fixed<std::uint64_t>(t, "hw.l2cachesize")) p.l2_cache_bytes = *v;
  if (auto v = sysctl_fixed<std::uint64_t>(t, "hw.l3cachesize")) p.l3_cache_bytes = *v;
  if (auto v = sysctl_fixed<std::uint64_t>(t, "hw.cpufrequency"); v && *v != 0) {
    p.frequency_hz = *v;
  }
  p.uid = util::uid_hash("macos-cpu:" + p.name.value_or("") + ":" +
                         std::to_string(p.physical_core_count.value_or(0)) + ":" +
                         std::to_string(p.logical_core_count.value_or(0)));
  ProcessorReport r;
  r.processors.push_back(std::move(p));
  return r;
}

JsonResult ProcessorReport::to_json() const {
  json::Array list;
  for (const auto& p : processors) {
    ObjectWriter w;
    w.put("uid", p.uid)
        .opt("name", p.name)
        .opt("l2_cache_bytes", p.l2_cache_bytes)
        .opt("l3_cache_bytes", p.l3_cache_bytes)
        .opt("physical_core_count", p.physical_core_count)
        .opt("logical_core_count", p.logical_core_count)
        .opt("frequency_hz", p.frequency_hz)
        .opt("package_temperature_celsius", p.package_temperature_celsius);
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("processors", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::processor

namespace types::memory {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Drops U+0000..U+001F and U+007F..U+009F from valid UTF-8.
std::string without_controls(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::string> nth(const std::optional<std::vector<std::string>>& list, std::size_t i) {
  if (!list || i >= list->size() || (*list)[i].empty()) return std::nullopt;
  return (*list)[i];
}

}  // namespace

std::string decode_part_number(const std::string& entry) {
  const std::string_view t = pelm_base::text::trim_unicode_whitespace(entry);
  const bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                   t.size() % 2 == 0 &&
                   std::all_of(t.begin() + 2, t.end(), [](char c) { return is_hex_digit(c); });
  if (hex) {
    std::string bytes;
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
      bytes.push_back(static_cast<char>(hex_value(t[i]) * 16 + hex_value(t[i + 1])));
    }
    if (pelm_base::text::is_valid_utf8(bytes)) {
      const std::string cleaned = without_controls(bytes);
      const std::string_view trimmed = pelm_base::text::trim_unicode_whitespace(cleaned);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return entry;
}

std::expected<MemoryReport, ReportError> MemoryReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<MemoryReport, ReportError> MemoryReport::collect_from(const Host& host) {
  MemoryReport r;
  const hw::Registry reg = host.registry();
  if (const hw::Entry* mem = reg.from_path("IODeviceTree:/memory")) {
    const auto slots = iokit::string_list_property(*mem, "slot-names");
    if (slots && !slots->empty()) {
      std::vector<std::uint32_t> speeds;
      if (auto d = iokit::data_property(*mem, "dimm-speeds")) {
        for (std::size_t i = 0; i + 4 <= d->size(); i += 4) {
          std::uint32_t v = 0;
          for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint8_t>((*d)[i + b]);
          speeds.push_back(v);
        }
      }
      std::vector<std::uint64_t> sizes;
      if (auto d = iokit::data_property(*mem, "reg")) {
        for (std::size_t i = 0; i + 16 <= d->size(); i += 16) {
          std::uint64_t v = 0;
          for (int b = 8; b < 16; ++b) v = (v << 8) | static_cast<std::uint8_t>((*d)[i + b]);
          sizes.push_back(v);
        }
      }
      const auto types = iokit::string_list_property(*mem, "dimm-types");
      const auto serials = iokit::string_list_property(*mem, "dimm-serial-number");
      const auto parts = iokit::string_list_property(*mem, "dimm-part-number");
      const auto makers = iokit::string_list_property(*mem, "dimm-manufacturer");
      for (std::size_t i = 0; i < slots->size(); ++i) {
        MemoryModule m;
        m.uid = util::uid_hash("macos-dimm:" + (*slots)[i]);
        m.slot_name = (*slots)[i];
        if (i < sizes.size()) m.size_bytes = sizes[i];
        if (i < speeds.size()) m.speed_mhz = speeds[i];
        m.memory_type = nth(types, i);
        m.manufacturer = nth(makers, i);
        m.serial_number = nth(serials, i);
        if (auto p = nth(parts, i)) m.part_number = decode_part_number(*p);
        r.modules.push_back(std::move(m));
      }
      return r;
    }
  }
  MemoryModule m;
  m.uid = util::uid_hash("macos-memory:on-package");
  m.slot_name = "On-package";
  if (auto v = sysctl_fixed<std::uint64_t>(host.sysctl(), "hw.memsize")) m.size_bytes = *v;
  r.modules.push_back(std::move(m));
  return r;
}

JsonResult MemoryReport::to_json() const {
  json::Array list;
  for (const auto& m : modules) {
    ObjectWriter w;
    w.put("uid", m.uid)
        .opt("slot_name", m.slot_name)
        .opt("size_bytes", m.size_bytes)
        .opt("speed_mhz", m.speed_mhz)
        .opt("memory_type", m.memory_type)
        .opt("manufacturer", m.manufacturer)
        .opt("serial_number", m.serial_number)
        .opt("part_number", m.part_number);
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("modules", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::memory

}  // namespace pelm_rmm::reports
