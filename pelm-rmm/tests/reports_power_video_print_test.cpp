// The battery, video and printer reports over fake machines.
#include <gtest/gtest.h>

#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/tests/reports_fixture.hpp"

namespace {

namespace reports = pelm_rmm::reports;
using reports::types::battery::Battery;
using reports::types::battery::PowerState;
using reports_test::FakeRoot;
using reports_test::TestHost;
using reports_test::text_of;
using reports_test::uid;
namespace hw = linux_host::hardware;

TEST(BatteryReport, FromPowerSupplyClass) {
  FakeRoot root;
  const std::string b = "sys/class/power_supply/BAT0/";
  root.write(b + "type", "Battery\n");
  root.write(b + "status", "Discharging\n");
  root.write(b + "present", "1\n");
  root.write(b + "voltage_now", "12000000\n");
  root.write(b + "current_now", "1500000\n");
  root.write(b + "charge_full_design", "5000000\n");
  root.write(b + "charge_full", "4500000\n");
  root.write(b + "charge_now", "3000000\n");
  root.write(b + "cycle_count", "120\n");
  root.write(b + "temp", "305\n");
  root.write(b + "model_name", "DELL 7FMXV\n");
  root.write(b + "serial_number", "1234\n");
  root.write(b + "capacity_level", "Normal\n");
  root.write("sys/class/power_supply/AC/type", "Mains\n");
  root.write("sys/class/power_supply/AC/online", "0\n");
  root.write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  root.write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  TestHost host(root.path());
  auto r = reports::BatteryReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r),
            R"({"batteries":[{"charge_discharge_rate_mw":-18000,"chemistry":"Lithium Ion",)"
            R"("current_capacity_mwh":36000,"cycle_count":120,"designed_capacity_mwh":60000,)"
            R"("full_charged_capacity_mwh":54000,"health_percent":90.0,"is_rechargeable":true,)"
            R"("is_ups":false,"name":"DELL 7FMXV","power_state":"discharging",)"
            R"("reports_mwh_units":true,"serial_number":"1234","temperature_celsius":30.5,)"
            R"("uid":")" +
                uid("macos-battery:1234") + R"(","voltage_mv":12000}]})");

  // A desktop: no battery service at all.
  FakeRoot desktop;
  desktop.write("sys/class/power_supply/AC/type", "Mains\n");
  TestHost none(desktop.path());
  auto empty = reports::BatteryReport::collect_from(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(*empty), R"({"batteries":[]})");
}

TEST(BatteryReport, RegistryValueCases) {
  using V = hw::RegValue;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, V>> props;
    std::function<void(const Battery&)> check;
  };
  const Case cases[] = {
      {"amperage as 64-bit two's complement",
       {{"Voltage", V::number(12000)}, {"Amperage", V::number(-1500)}},
       [](const Battery& b) { EXPECT_EQ(b.charge_discharge_rate_mw, -18000); }},
      {"amperage as the 32-bit pattern in a positive number",
       {{"Voltage", V::number(12000)}, {"Amperage", V::number(4294965796)}},
       [](const Battery& b) { EXPECT_EQ(b.charge_discharge_rate_mw, -18000); }},
      {"no voltage: no capacities, no mWh units, rate 0",
       {{"Amperage", V::number(-1500)},
        {"AppleRawCurrentCapacity", V::number(3000)},
        {"DesignCapacity", V::number(5000)}},
       [](const Battery& b) {
         EXPECT_FALSE(b.voltage_mv);
         EXPECT_FALSE(b.current_capacity_mwh);
         EXPECT_FALSE(b.designed_capacity_mwh);
         EXPECT_FALSE(b.reports_mwh_units);
         EXPECT_EQ(b.charge_discharge_rate_mw, 0);
       }},
      {"a voltage of another type counts as absent",
       {{"Voltage", V::string("12000")}, {"AppleRawCurrentCapacity", V::number(3000)}},
       [](const Battery& b) {
         EXPECT_FALSE(b.voltage_mv);
         EXPECT_FALSE(b.reports_mwh_units);
       }},
      {"negative voltage is 0; capacities clamp to 32 bits",
       {{"Voltage", V::number(-5)}, {"DesignCapacity", V::number(10)}},
       [](const Battery& b) {
         EXPECT_EQ(b.voltage_mv, 0u);
         EXPECT_FALSE(b.designed_capacity_mwh);
       }},
      {"huge products clamp",
       {{"Voltage", V::number(std::int64_t(1) << 40)},
        {"AppleRawMaxCapacity", V::number(std::int64_t(1) << 40)},
        {"Amperage", V::number(2000000000)}},
       [](const Battery& b) {
         EXPECT_EQ(b.voltage_mv, 4294967295u);
         EXPECT_EQ(b.full_charged_capacity_mwh, 4294967295u);
         EXPECT_EQ(b.charge_discharge_rate_mw, 2147483647);
       }},
      {"design capacity 0 gives no health",
       {{"AppleRawMaxCapacity", V::number(4500)}, {"DesignCapacity", V::number(0)}},
       [](const Battery& b) { EXPECT_FALSE(b.health_percent); }},
      {"above design capacity gives more than 100",
       {{"AppleRawMaxCapacity", V::number(5500)}, {"DesignCapacity", V::number(5000)}},
       [](const Battery& b) { EXPECT_FLOAT_EQ(b.health_percent.value_or(0), 110.0f); }},
      {"not installed beats critical",
       {{"BatteryInstalled", V::boolean(false)}, {"AtCriticalLevel", V::boolean(true)}},
       [](const Battery& b) { EXPECT_EQ(b.power_state, PowerState::Offline); }},
      {"critical beats charging",
       {{"AtCriticalLevel", V::number(1)}, {"IsCharging", V::boolean(true)}},
       [](const Battery& b) { EXPECT_EQ(b.power_state, PowerState::Critical); }},
      {"charging beats external power",
       {{"IsCharging", V::boolean(true)}, {"ExternalConnected", V::boolean(true)}},
       [](const Battery& b) { EXPECT_EQ(b.power_state, PowerState::Charging); }},
      {"external power; a string flag counts as absent",
       {{"ExternalConnected", V::boolean(true)}, {"BatteryInstalled", V::string("no")}},
       [](const Battery& b) { EXPECT_EQ(b.power_state, PowerState::AcLine); }},
      {"no flags: discharging",
       {},
       [](const Battery& b) {
         EXPECT_EQ(b.power_state, PowerState::Discharging);
         EXPECT_EQ(b.uid, uid("macos-battery:macos-battery"));
       }},
      {"the second serial key, when the first is not text",
       {{"Serial", V::number(5)},
        {"BatterySerialNumber", V::string("")},
        {"DeviceName", V::string("bq20z451")}},
       [](const Battery& b) {
         EXPECT_EQ(b.serial_number, "");
         EXPECT_EQ(b.uid, uid("macos-battery:"));
       }},
      {"the device name names it without a serial",
       {{"DeviceName", V::data(std::string("bq20z451\0", 9))},
        {"Temperature", V::number(3055)},
        {"CycleCount", V::number((std::int64_t(1) << 32) + 7)}},
       [](const Battery& b) {
         EXPECT_EQ(b.uid, uid("macos-battery:bq20z451"));
         EXPECT_FLOAT_EQ(b.temperature_celsius.value_or(0), 30.55f);
         EXPECT_EQ(b.cycle_count, 7u);
       }},
  };
  FakeRoot root;
  TestHost host(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.make_registry = [&c] {
      hw::Registry reg;
      hw::Entry& e = reg.add({"IOPMPowerSource"});
      for (const auto& [k, v] : c.props) e.set(k, v);
      return reg;
    };
    auto r = reports::BatteryReport::collect_from(host);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->batteries.size(), 1u);
    c.check(r->batteries[0]);
  }
}

TEST(VideoReport, DisplaysAndGpu) {
  FakeRoot root;
  TestHost host(root.path());
  hw::DisplayList list;
  list.displays.push_back({.id = 1,
                           .points_wide = 1512,
                           .points_high = 982,
                           .mode_pixels = std::pair<std::size_t, std::size_t>(3024, 1964),
                           .serial = 0,
                           .builtin = true});
  list.displays.push_back(
      {.id = 722, .points_wide = 2560, .points_high = 1440, .serial = 16843009});
  list.displays.push_back({.id = 9, .points_wide = 0, .points_high = 1080});
  host.display_list = list;
  host.make_registry = [] {
    hw::Registry reg;
    reg.add({"AGXAcceleratorG14X", "IOAccelerator"})
        .set("model", hw::RegValue::string("Apple M2 Pro"))
        .set("gpu-core-count", hw::RegValue::number(19))
        .set("IOSourceVersion", hw::RegValue::string("0.0.0.0.0"));
    return reg;
  };
  auto r = reports::VideoReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      text_of(*r),
      R"({"gpus":[{"core_count":19,"displays":[)"
      R"({"is_retina":true,"max_resolution":"3024x1964","name":"Built-in Display","uid":")" +
          uid("macos-display:1") +
          R"("},{"is_retina":false,"max_resolution":"2560x1440","serial":"16843009","uid":")" +
          uid("macos-display:722") + R"("},{"is_retina":false,"uid":")" + uid("macos-display:9") +
          R"("}],"driver_version":"0.0.0.0.0","model":"Apple M2 Pro","uid":")" +
          uid("macos-gpu:Apple M2 Pro") + R"("}]})");

  // No accelerator: a placeholder carries the displays; with no display
  // either, there is no GPU; a failing display list gives no displays.
  host.make_registry = [] { return hw::Registry(); };
  r = reports::VideoReport::collect_from(host);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->gpus.size(), 1u);
  EXPECT_EQ(r->gpus[0].uid, uid("macos-gpu:unknown"));
  EXPECT_EQ(r->gpus[0].displays.size(), 3u);
  host.display_list = hw::DisplayList{.error = 1001, .displays = list.displays};
  r = reports::VideoReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), R"({"gpus":[]})");
  host.make_registry = [] {
    hw::Registry reg;
    reg.add({"IOAccelerator"});
    return reg;
  };
  r = reports::VideoReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r),
            R"({"gpus":[{"displays":[],"uid":")" + uid("macos-gpu:macos-gpu") + R"("}]})");
}

TEST(VideoReport, FromDrmClass) {
  FakeRoot root;
  root.write("sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_ID=8086:A7A1\n");
  root.write("sys/module/i915/version", "1.6.0\n");
  root.write("sys/class/drm/card0-eDP-1/status", "connected\n");
  root.write("sys/class/drm/card0-eDP-1/modes", "1920x1200\n1600x1200\n");
  root.write("sys/class/drm/card0-eDP-1/connector_id", "77\n");
  std::string edid(128, '\0');
  edid[12] = 0x01;
  edid[13] = 0x02;
  root.write("sys/class/drm/card0-eDP-1/edid", edid);
  root.write("sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
  root.write("sys/class/drm/card0-DP-2/status", "connected\n");
  root.write("sys/class/drm/card0-DP-2/modes", "3840x2160i\n");
  TestHost host(root.path());
  auto r = reports::VideoReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r),
            R"({"gpus":[{"displays":[)"
            R"({"is_retina":false,"max_resolution":"3840x2160","uid":")" +
                uid("macos-display:1") +
                R"("},{"is_retina":false,"max_resolution":"1920x1200","name":"Built-in Display",)"
                R"("serial":"513","uid":")" +
                uid("macos-display:77") +
                R"("}],"driver_version":"1.6.0","model":"i915 8086:A7A1","uid":")" +
                uid("macos-gpu:i915 8086:A7A1") + R"("}]})");
}

TEST(PrinterReport, DestinationsAndOptions) {
  FakeRoot root;
  root.write("etc/cups/printers.conf",
             "# Printer configuration file for CUPS\n"
             "<DefaultPrinter Office>\n"
             "MakeModel HP LaserJet Pro M404\n"
             "DeviceURI USB://HP/LaserJet?serial=1\n"
             "State Idle\n"
             "</DefaultPrinter>\n"
             "<Printer Lobby>\n"
             "DeviceURI ipp://10.0.0.5/ipp/print\n"
             "State Stopped\n"
             "</Printer>\n"
             "<Printer Remote>\n"
             "DeviceURI dnssd://Remote._ipp._tcp.local/\n"
             "</Printer>\n");
  TestHost host(root.path());
  auto r = reports::PrinterReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), R"({"printers":[{"is_default":true,"is_local":true,)"
                         R"("model":"HP LaserJet Pro M404","status":"Idle","uid":")" +
                             uid("macos-printer:Office") +
                             R"("},{"is_default":false,"is_local":false,"status":"Stopped",)"
                             R"("uid":")" +
                             uid("macos-printer:Lobby") +
                             R"("},{"is_default":false,"is_local":false,"uid":")" +
                             uid("macos-printer:Remote") + R"("}]})");

  // Option texts as the printing system gives them.
  struct Case {
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> status;
    bool local;
  };
  const Case cases[] = {
      {{{"printer-state", " 4 "}}, "Processing", false},
      {{{"printer-state", "6"}}, std::nullopt, false},
      {{{"printer-state", "5"}, {"device-uri", "file:///dev/null"}}, "Stopped", true},
      {{{"device-uri", "Epson://x"}}, std::nullopt, true},
      {{{"device-uri", "hp:/usb/x"}}, std::nullopt, true},
      {{{"device-uri", "socket://x"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    hw::PrintDestination d{.name = std::string("P"), .options = c.options};
    host.destinations = std::vector<hw::PrintDestination>{
        d, hw::PrintDestination{.name = std::nullopt}, hw::PrintDestination{.name = ""}};
    auto p = reports::PrinterReport::collect_from(host);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->printers.size(), 1u);
    EXPECT_EQ(p->printers[0].status, c.status);
    EXPECT_EQ(p->printers[0].is_local, c.local);
  }
  host.destinations = std::optional<std::vector<hw::PrintDestination>>();
  auto none = reports::PrinterReport::collect_from(host);
  ASSERT_TRUE(none);
  EXPECT_EQ(text_of(*none), R"({"printers":[]})");
}

}  // namespace
