// The system, processor and memory reports over fake machines.
#include <gtest/gtest.h>

#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/tests/reports_fixture.hpp"

namespace {

namespace reports = pelm_rmm::reports;
using reports_test::FakeRoot;
using reports_test::TestHost;
using reports_test::text_of;
using reports_test::uid;
namespace hw = linux_host::hardware;

constexpr const char* kStat = "cpu  1 2 3 4\nbtime 1740816942\nprocesses 10\n";

TEST(SystemReport, FromOsReleaseDmiAndBootTime) {
  FakeRoot root;
  root.write("etc/os-release",
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
             "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  root.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  root.write("proc/stat", kStat);
  root.write("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4b4d32\n");
  root.write("sys/class/dmi/id/product_name", "Latitude 7440\n");
  root.write("sys/class/dmi/id/bios_version", "1.12.0\n");
  root.write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");  // the hardware id wins
  TestHost host(root.path());
  auto r = reports::SystemReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(text_of(*r),
            R"({"device_uuid":"4c4c4544-0042-3510-8052-b4c04f4b4d32",)"
            R"("last_boot":"2025-03-01T08:15:42Z","motherboard_manufacturer":"Apple Inc.",)"
            R"("motherboard_model":"Latitude 7440","os_build":"6.1.0-18-amd64",)"
            R"("os_name":"Debian GNU/Linux","os_string":"macOS","os_version":"12",)"
            R"("smc_version":"1.12.0","system_uptime":3600,"uid":")" +
                uid("4c4c4544-0042-3510-8052-b4c04f4b4d32") + R"("})");
}

TEST(SystemReport, MissingSourcesAndClockCases) {
  struct Case {
    const char* what;
    const char* model;  // product_name, or null for no DMI at all
    std::int64_t now;
    std::string expected;
    const char* machine_id = nullptr;  // etc/machine-id, or null for none
  };
  const std::string boot = R"("last_boot":"2025-03-01T08:15:42Z",)";
  const Case cases[] = {
      {"nothing but the boot time", nullptr, 1740816942 + 5,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","os_name":"macOS","os_string":"macOS",)"
           R"("os_version":"","system_uptime":5,"uid":")" +
           uid("macos") + R"("})"},
      {"model without uuid names the machine", "Box", 1740816942,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","motherboard_model":"Box",)"
           R"("os_name":"macOS","os_string":"macOS","os_version":"",)"
           R"("system_uptime":0,"uid":")" +
           uid("Box") + R"("})"},
      {"boot after the clock gives uptime 0", nullptr, 1000,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","os_name":"macOS","os_string":"macOS",)"
           R"("os_version":"","system_uptime":0,"uid":")" +
           uid("macos") + R"("})"},
      {"no DMI: the machine id names the machine", nullptr, 1740816942,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","os_name":"macOS","os_string":"macOS",)"
           R"("os_version":"","system_uptime":0,"uid":")" +
           uid("3d1219c7c4c5404aaa1f6d2a48adfda4") + R"("})",
       "3d1219c7c4c5404aaa1f6d2a48adfda4\n"},
      {"the machine id before the model", "Box", 1740816942,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","motherboard_model":"Box",)"
           R"("os_name":"macOS","os_string":"macOS","os_version":"",)"
           R"("system_uptime":0,"uid":")" +
           uid("0123456789abcdef0123456789abcdef") + R"("})",
       "0123456789abcdef0123456789abcdef"},
      {"an unset machine id is none", "Box", 1740816942,
       R"({)" + boot +
           R"("motherboard_manufacturer":"Apple Inc.","motherboard_model":"Box",)"
           R"("os_name":"macOS","os_string":"macOS","os_version":"",)"
           R"("system_uptime":0,"uid":")" +
           uid("Box") + R"("})",
       "uninitialized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRoot root;
    root.write("proc/stat", kStat);
    if (c.model != nullptr) root.write("sys/class/dmi/id/product_name", c.model);
    if (c.machine_id != nullptr) root.write("etc/machine-id", c.machine_id);
    TestHost host(root.path());
    host.now = c.now;
    auto r = reports::SystemReport::collect_from(host);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(text_of(*r), c.expected);
  }
}

TEST(SystemReport, FailsOnlyAtTheBootTime) {
  FakeRoot root;
  TestHost host(root.path());
  struct Case {
    std::optional<std::string> bytes;  // none: no such variable
    std::string message;
  };
  struct Tv {
    std::int64_t s, us;
  };
  const Tv far{std::int64_t(1) << 50, 0};
  const Case cases[] = {
      {std::nullopt,
       "platform API failed: sysctlbyname(kern.boottime): No such file or directory (os error 2)"},
      {std::string(8, '\1'),
       "platform API failed: sysctlbyname(kern.boottime): expected 16 "
       "bytes, got 8"},
      {std::string(reinterpret_cast<const char*>(&far), sizeof far),
       "platform API failed: boot time out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    hw::SysctlTable t;
    if (c.bytes) t.set("kern.boottime", *c.bytes);
    host.sysctl_table = t;
    auto r = reports::SystemReport::collect_from(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(ProcessorReport, FromKernelVariables) {
  FakeRoot root;
  TestHost host(root.path());
  struct Case {
    const char* what;
    std::function<void(hw::SysctlTable&)> fill;
    std::string expected;
  };
  const Case cases[] = {
      {"all values; a zero frequency is left out",
       [](hw::SysctlTable& t) {
         t.set("machdep.cpu.brand_string", std::string("Apple M2\0\0", 10));
         t.set_value("hw.physicalcpu", std::uint32_t(8));
         t.set_value("hw.logicalcpu", std::uint32_t(8));
         t.set_value("hw.l2cachesize", std::uint64_t(4194304));
         t.set_value("hw.cpufrequency", std::uint64_t(0));
       },
       R"({"processors":[{"l2_cache_bytes":4194304,"logical_core_count":8,"name":"Apple M2",)"
       R"("physical_core_count":8,"uid":")" +
           uid("macos-cpu:Apple M2:8:8") + R"("}]})"},
      {"an empty brand and no counts",
       [](hw::SysctlTable& t) { t.set("machdep.cpu.brand_string", ""); },
       R"({"processors":[{"name":"","uid":")" + uid("macos-cpu::0:0") + R"("}]})"},
      {"wrong sizes leave fields out; trailing blanks stay",
       [](hw::SysctlTable& t) {
         t.set("machdep.cpu.brand_string", std::string("Xeon \0", 6));
         t.set_value("hw.physicalcpu", std::uint16_t(4));
         t.set_value("hw.logicalcpu", std::uint32_t(4));
         t.set_value("hw.l3cachesize", std::uint32_t(1));
         t.set_value("hw.cpufrequency", std::uint64_t(3200000000));
       },
       R"({"processors":[{"frequency_hz":3200000000,"logical_core_count":4,"name":"Xeon ",)"
       R"("uid":")" +
           uid("macos-cpu:Xeon :0:4") + R"("}]})"},
      {"a brand that is not UTF-8 is absent",
       [](hw::SysctlTable& t) { t.set("machdep.cpu.brand_string", "\xff\xfe"); },
       R"({"processors":[{"uid":")" + uid("macos-cpu::0:0") + R"("}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hw::SysctlTable t;
    c.fill(t);
    host.sysctl_table = t;
    auto r = reports::ProcessorReport::collect_from(host);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), c.expected);
  }
}

TEST(ProcessorReport, FromProcAndSys) {
  FakeRoot root;
  std::string cpuinfo;
  for (int i = 0; i < 4; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) +
               "\nmodel name\t: Intel(R) Core(TM) i7-1365U\nphysical id\t: 0\ncore id\t\t: " +
               std::to_string(i / 2) + "\n\n";
  }
  root.write("proc/cpuinfo", cpuinfo);
  const std::string cache = "sys/devices/system/cpu/cpu0/cache/";
  root.write(cache + "index0/level", "1\n");
  root.write(cache + "index0/type", "Data\n");
  root.write(cache + "index0/size", "48K\n");
  root.write(cache + "index1/level", "2\n");
  root.write(cache + "index1/type", "Unified\n");
  root.write(cache + "index1/size", "1280K\n");
  root.write(cache + "index2/level", "3\n");
  root.write(cache + "index2/type", "Unified\n");
  root.write(cache + "index2/size", "12M\n");
  root.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "5200000\n");
  TestHost host(root.path());
  auto r = reports::ProcessorReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), R"({"processors":[{"frequency_hz":5200000000,"l2_cache_bytes":1310720,)"
                         R"("l3_cache_bytes":12582912,"logical_core_count":4,)"
                         R"("name":"Intel(R) Core(TM) i7-1365U","physical_core_count":2,"uid":")" +
                             uid("macos-cpu:Intel(R) Core(TM) i7-1365U:2:4") + R"("}]})");
}

TEST(MemoryReport, SlotsPairedByPosition) {
  FakeRoot root;
  TestHost host(root.path());
  host.make_registry = [] {
    hw::Registry reg;
    hw::Entry& mem = reg.add({"IODTNVRAM"});
    using std::string_literals::operator""s;
    mem.set("slot-names", hw::RegValue::data("DIMM0\0DIMM1\0\0DIMM2\0DIMM3\0"s));
    // Two (address, size) pairs, big-endian, and a short tail.
    std::string regs;
    for (std::uint64_t size : {std::uint64_t(8) << 30, std::uint64_t(16) << 30}) {
      for (int b = 7; b >= 0; --b) regs.push_back(0);
      for (int b = 7; b >= 0; --b) regs.push_back(static_cast<char>(size >> (8 * b)));
    }
    regs += "\1\2\3";
    mem.set("reg", hw::RegValue::data(regs));
    mem.set("dimm-speeds", hw::RegValue::data("\x40\x19\0\0\x40\x19\0\0\x40"s));
    mem.set("dimm-types", hw::RegValue::data("DDR5\0\0DDR5"s));
    mem.set("dimm-manufacturer", hw::RegValue::data("Micron\0Hynix\0Samsung\0Kingston"s));
    mem.set("dimm-part-number", hw::RegValue::data("0x4D54\0  AB-12  \0\0"
                                                   "0x\0"s));
    mem.set("dimm-serial-number", hw::RegValue::string("not data"));
    reg.set_path("IODeviceTree:/memory", mem);
    return reg;
  };
  auto r = reports::MemoryReport::collect_from(host);
  ASSERT_TRUE(r);
  // The empty slot name is skipped; "DDR5" pairs with slots 0 and 1 (the
  // empty entry between them is skipped by the list reader).
  EXPECT_EQ(text_of(*r),
            R"({"modules":[)"
            R"({"manufacturer":"Micron","memory_type":"DDR5","part_number":"MT",)"
            R"("size_bytes":8589934592,"slot_name":"DIMM0","speed_mhz":6464,"uid":")" +
                uid("macos-dimm:DIMM0") +
                R"("},{"manufacturer":"Hynix","memory_type":"DDR5","part_number":"  AB-12  ",)"
                R"("size_bytes":17179869184,"slot_name":"DIMM1","speed_mhz":6464,"uid":")" +
                uid("macos-dimm:DIMM1") +
                R"("},{"manufacturer":"Samsung","part_number":"0x","slot_name":"DIMM2","uid":")" +
                uid("macos-dimm:DIMM2") +
                R"("},{"manufacturer":"Kingston","slot_name":"DIMM3","uid":")" +
                uid("macos-dimm:DIMM3") + R"("}]})");
}

TEST(MemoryReport, OnPackageFallback) {
  FakeRoot root;
  root.write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree: 1 kB\n");
  TestHost host(root.path());
  const std::string on_package = uid("macos-memory:on-package");
  // No memory entry at all; then an entry whose slot list is empty.
  for (bool with_entry : {false, true}) {
    SCOPED_TRACE(with_entry);
    host.make_registry = [with_entry] {
      hw::Registry reg;
      if (with_entry) {
        hw::Entry& mem = reg.add({"IODTNVRAM"});
        mem.set("slot-names", hw::RegValue::data(std::string(2, '\0')));
        reg.set_path("IODeviceTree:/memory", mem);
      }
      return reg;
    };
    auto r = reports::MemoryReport::collect_from(host);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), R"({"modules":[{"size_bytes":16710053888,"slot_name":"On-package",)"
                           R"("uid":")" +
                               on_package + R"("}]})");
  }
  FakeRoot bare;
  TestHost no_size(bare.path());
  auto r = reports::MemoryReport::collect_from(no_size);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r),
            R"({"modules":[{"slot_name":"On-package","uid":")" + on_package + R"("}]})");
}

TEST(MemoryReport, PartNumberDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"0x4D54", "MT"},
      {"0X4d54", "MT"},
      {" 0x4D54 ", "MT"},
      {"0x", "0x"},
      {"0x123", "0x123"},
      {"0xZZ", "0xZZ"},
      {"0x2020", "0x2020"},              // only blanks once decoded
      {"0x0A4D0954C2850A", "MT"},        // control characters removed
      {"0xFF00", "0xFF00"},              // not UTF-8 once decoded
      {"  HMA82GS6  ", "  HMA82GS6  "},  // not hexadecimal: kept with its blanks
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(reports::types::memory::decode_part_number(in), out) << in;
  }
}

}  // namespace

namespace {

TEST(ReportTimes, WholeSecondsAsUtcText) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1969-12-31T23:59:59Z"},
      {1740816942, "2025-03-01T08:15:42Z"}, {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, std::nullopt},         {std::int64_t(1) << 62, std::nullopt},
  };
  for (const auto& [secs, text] : cases) {
    EXPECT_EQ(pelm_rmm::reports::utc_seconds_text(secs), text) << secs;
  }
}

}  // namespace

namespace {

// One SMBIOS memory device (type 17) with its strings.
std::string memory_device(std::uint16_t size_word, std::uint32_t extended_mb, std::uint8_t type,
                          std::uint16_t speed, std::vector<std::string> strings) {
  std::string s(0x28, '\0');
  s[0] = 17;
  s[1] = 0x28;
  s[0x0c] = static_cast<char>(size_word & 0xff);
  s[0x0d] = static_cast<char>(size_word >> 8);
  s[0x12] = static_cast<char>(type);
  s[0x15] = static_cast<char>(speed & 0xff);
  s[0x16] = static_cast<char>(speed >> 8);
  for (int b = 0; b < 4; ++b) s[0x1c + b] = static_cast<char>(extended_mb >> (8 * b));
  // Locator, manufacturer, serial, part number; an empty one has index 0.
  const std::size_t offsets[] = {0x10, 0x17, 0x18, 0x1a};
  std::vector<std::string> present;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (strings[i].empty()) continue;
    present.push_back(strings[i]);
    s[offsets[i]] = static_cast<char>(present.size());
  }
  for (const auto& str : present) s += str + std::string(1, '\0');
  s += std::string(present.empty() ? 2 : 1, '\0');
  return s;
}

TEST(MemoryReport, FromTheFirmwareTable) {
  FakeRoot root;
  std::string table;
  table += std::string("\x01\x04\x01\x00", 4) + "Vendor" + std::string(2, '\0');
  table += memory_device(0x4000, 0, 0x22, 5600, {"DIMM A", "Micron", "3A1B", "0x4D54"});
  table += memory_device(0, 0, 0x22, 0, {"DIMM B", "Empty", "", ""});  // no module
  table += memory_device(0x7fff, 32768, 0x1a, 3200, {"DIMM C", "Hynix", "", " HMA "});
  table += std::string("\x7f\x04\xff\xff", 4) + std::string(2, '\0');
  root.write("sys/firmware/dmi/tables/DMI", table);
  TestHost host(root.path());
  auto r = reports::MemoryReport::collect_from(host);
  ASSERT_TRUE(r);
  // The serial list is left out: one module has none, and a gap would pair
  // the other serial with the wrong slot.
  EXPECT_EQ(text_of(*r),
            R"({"modules":[{"manufacturer":"Micron","memory_type":"DDR5","part_number":"MT",)"
            R"("size_bytes":17179869184,"slot_name":"DIMM A","speed_mhz":5600,"uid":")" +
                uid("macos-dimm:DIMM A") +
                R"("},{"manufacturer":"Hynix","memory_type":"DDR4","part_number":"HMA",)"
                R"("size_bytes":34359738368,"slot_name":"DIMM C","speed_mhz":3200,"uid":")" +
                uid("macos-dimm:DIMM C") + R"("}]})");

  // Every cut of the table reads without harm: fewer modules, or the
  // on-package fallback.
  for (std::size_t n = 0; n < table.size(); n += 3) {
    root.write("sys/firmware/dmi/tables/DMI", table.substr(0, n));
    auto cut = reports::MemoryReport::collect_from(host);
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->modules.size(), 2u);
  }
}

}  // namespace
