// The battery, video and printer reports.
#include <algorithm>
#include <limits>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::reports {

namespace types::battery {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(unsigned __int128 v) {
  return v > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(v);
}

const char* power_state_text(PowerState s) {
  switch (s) {
    case PowerState::AcLine:
      return "ac_line";
    case PowerState::Charging:
      return "charging";
    case PowerState::Discharging:
      return "discharging";
    case PowerState::Critical:
      return "critical";
    case PowerState::Offline:
      return "offline";
    case PowerState::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

std::expected<BatteryReport, ReportError> BatteryReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<BatteryReport, ReportError> BatteryReport::collect_from(const Host& host) {
  BatteryReport r;
  const hw::Registry reg = host.registry();
  auto service = iokit::matching_service(reg, "AppleSmartBattery");
  if (!service) service = iokit::matching_service(reg, "IOPMPowerSource");
  if (!service) return r;
  const hw::Entry& e = **service;
  Battery b;
  b.serial_number = iokit::cf_string(iokit::property(e, "Serial"));
  if (!b.serial_number)
    b.serial_number = iokit::cf_string(iokit::property(e, "BatterySerialNumber"));
  b.name = iokit::cf_string(iokit::property(e, "DeviceName"));
  const auto num = [&](const char* key) { return iokit::cf_number(iokit::property(e, key)); };
  const auto voltage = num("Voltage");
  const auto amperage = num("Amperage");
  const auto temperature = num("Temperature");
  const auto cycles = num("CycleCount");
  const auto raw_current = num("AppleRawCurrentCapacity");
  const auto raw_max = num("AppleRawMaxCapacity");
  const auto design = num("DesignCapacity");

  const std::uint64_t v =
      voltage ? static_cast<std::uint64_t>(std::max<std::int64_t>(*voltage, 0)) : 0;
  if (voltage) b.voltage_mv = clamp_u32(v);
  const auto mwh = [&](const std::optional<std::int64_t>& raw) -> std::optional<std::uint32_t> {
    if (!raw || v == 0) return std::nullopt;
    const auto mah = static_cast<unsigned __int128>(std::max<std::int64_t>(*raw, 0));
    return clamp_u32(mah * v / 1000);
  };
  b.designed_capacity_mwh = mwh(design);
  b.full_charged_capacity_mwh = mwh(raw_max);
  b.current_capacity_mwh = mwh(raw_current);
  b.reports_mwh_units = v != 0 && raw_current.has_value();
  if (amperage) {
    const auto ma = static_cast<std::int32_t>(static_cast<std::uint32_t>(*amperage));
    const __int128 rate = static_cast<__int128>(ma) * static_cast<__int128>(v) / 1000;
    const __int128 lo = std::numeric_limits<std::int32_t>::min();
    const __int128 hi = std::numeric_limits<std::int32_t>::max();
    b.charge_discharge_rate_mw = static_cast<std::int32_t>(std::clamp(rate, lo, hi));
  }
  if (temperature) b.temperature_celsius = static_cast<float>(*temperature) / 100.0f;
  if (cycles) b.cycle_count = static_cast<std::uint32_t>(*cycles);
  if (raw_max && design && *design >= 1) {
    b.health_percent = static_cast<float>(*raw_max) / static_cast<float>(*design) * 100.0f;
  }
  const auto flag = [&](const char* key) { return iokit::cf_bool(iokit::property(e, key)); };
  if (flag("BatteryInstalled") == std::optional<bool>(false)) {
    b.power_state = PowerState::Offline;
  } else if (flag("AtCriticalLevel").value_or(false)) {
    b.power_state = PowerState::Critical;
  } else if (flag("IsCharging").value_or(false)) {
    b.power_state = PowerState::Charging;
  } else if (flag("ExternalConnected").value_or(false)) {
    b.power_state = PowerState::AcLine;
  } else {
    b.power_state = PowerState::Discharging;
  }
  b.chemistry = "Lithium Ion";
  b.uid = util::uid_hash("macos-battery:" + (b.serial_number ? *b.serial_number
                                             : b.name        ? *b.name
                                                             : std::string("macos-battery")));
  r.batteries.push_back(std::move(b));
  return r;
}

JsonResult BatteryReport::to_json() const {
  json::Array list;
  for (const auto& b : batteries) {
    ObjectWriter w;
    w.put("uid", b.uid)
        .opt("name", b.name)
        .opt("manufacturer", b.manufacturer)
        .opt("serial_number", b.serial_number)
        .opt("chemistry", b.chemistry)
        .put("is_rechargeable", b.is_rechargeable)
        .put("is_ups", b.is_ups)
        .put("reports_mwh_units", b.reports_mwh_units)
        .opt("designed_capacity_mwh", b.designed_capacity_mwh)
        .opt("full_charged_capacity_mwh", b.full_charged_capacity_mwh)
        .opt("current_capacity_mwh", b.current_capacity_mwh)
        .opt("cycle_count", b.cycle_count)
        .opt("voltage_mv", b.voltage_mv)
        .opt("charge_discharge_rate_mw", b.charge_discharge_rate_mw)
        .opt("temperature_celsius", b.temperature_celsius)
        .opt("health_percent", b.health_percent)
        .opt("health_condition", b.health_condition)
        .opt("manufacture_date", b.manufacture_date);
    if (b.power_state) w.put("power_state", power_state_text(*b.power_state));
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("batteries", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::battery

namespace types::video {

std::expected<VideoReport, ReportError> VideoReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<VideoReport, ReportError> VideoReport::collect_from(const Host& host) {
  std::vector<VideoDisplay> displays;
  const hw::DisplayList list = host.displays();
  if (list.error == 0) {
    for (const auto& d : list.displays) {
      VideoDisplay out;
      const std::size_t pw = d.mode_pixels ? d.mode_pixels->first : d.points_wide;
      const std::size_t ph = d.mode_pixels ? d.mode_pixels->second : d.points_high;
      if (pw != 0 && ph != 0) out.max_resolution = std::to_string(pw) + "x" + std::to_string(ph);
      if (d.serial != 0) out.serial = std::to_string(d.serial);
      if (d.builtin) out.name = "Built-in Display";
      out.is_retina = ph > d.points_high || pw > d.points_wide;
      out.uid = util::uid_hash("macos-display:" + std::to_string(d.id));
      displays.push_back(std::move(out));
    }
  }
  VideoReport r;
  const hw::Registry reg = host.registry();
  if (auto gpu = iokit::matching_service(reg, "IOAccelerator")) {
    Gpu g;
    g.model = iokit::cf_string(iokit::property(**gpu, "model"));
    if (auto n = iokit::cf_number(iokit::property(**gpu, "gpu-core-count"))) {
      g.core_count = static_cast<std::uint32_t>(*n);
    }
    g.driver_version = iokit::cf_string(iokit::property(**gpu, "IOSourceVersion"));
    g.uid = util::uid_hash("macos-gpu:" + g.model.value_or("macos-gpu"));
    g.displays = std::move(displays);
    r.gpus.push_back(std::move(g));
  } else if (!displays.empty()) {
    Gpu g;
    g.uid = util::uid_hash("macos-gpu:unknown");
    g.displays = std::move(displays);
    r.gpus.push_back(std::move(g));
  }
  return r;
}

JsonResult VideoReport::to_json() const {
  json::Array list;
  for (const auto& g : gpus) {
    json::Array shown;
    for (const auto& d : g.displays) {
      ObjectWriter w;
      w.put("uid", d.uid)
          .opt("name", d.name)
          .opt("max_resolution", d.max_resolution)
          .put("is_retina", d.is_retina)
          .opt("serial", d.serial);
      shown.push_back(std::move(w).done());
    }
    ObjectWriter w;
    w.put("uid", g.uid)
        .opt("model", g.model)
        .opt("memory_size_bytes", g.memory_size_bytes)
        .opt("core_count", g.core_count)
        .opt("driver_version", g.driver_version)
        .opt("temperature_celsius", g.temperature_celsius)
        .opt("core_clock_hz", g.core_clock_hz)
        .opt("memory_clock_hz", g.memory_clock_hz)
        .put("displays", json::Value(std::move(shown)));
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("gpus", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::video

namespace types::printer {

namespace {

std::optional<std::string> cups_option(const hw::PrintDestination& d, std::string_view name) {
  for (const auto& [k, v] : d.options) {
    if (!pelm_base::text::eq_ignore_ascii_case(k, name)) continue;
    std::string text = pelm_base::text::to_utf8_lossy(v);
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PrinterReport, ReportError> PrinterReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<PrinterReport, ReportError> PrinterReport::collect_from(const Host& host) {
  PrinterReport r;
  const auto dests = host.print_destinations();
  if (!dests) return r;
  for (const auto& d : *dests) {
    if (!d.name) continue;
    const std::string name = pelm_base::text::to_utf8_lossy(*d.name);
    if (name.empty()) continue;
    Printer p;
    p.model = cups_option(d, "printer-make-and-model");
    if (auto state = cups_option(d, "printer-state")) {
      const std::string_view s = pelm_base::text::trim_unicode_whitespace(*state);
      if (s == "3") p.status = "Idle";
      if (s == "4") p.status = "Processing";
      if (s == "5") p.status = "Stopped";
    }
    const std::string uri =
        pelm_base::text::ascii_lowercase(cups_option(d, "device-uri").value_or(""));
    for (std::string_view prefix : {"file:", "usb:", "hp:", "epson:"}) {
      if (uri.rfind(prefix, 0) == 0) p.is_local = true;
    }
    p.is_default = d.is_default;
    p.uid = util::uid_hash("macos-printer:" + name);
    r.printers.push_back(std::move(p));
  }
  return r;
}

JsonResult PrinterReport::to_json() const {
  json::Array list;
  for (const auto& p : printers) {
    ObjectWriter w;
    w.put("uid", p.uid)
        .opt("model", p.model)
        .opt("status", p.status)
        .put("is_local", p.is_local)
        .put("is_default", p.is_default);
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("printers", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::printer

}  // namespace pelm_rmm::reports
