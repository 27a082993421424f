#include "pelm-service/src/platform/facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace facts = pelm_service::platform::facts;
using linux_host::facts::LinkAddress;

namespace {

struct FixtureTree {
  fs::path root;
  FixtureTree() {
    std::string tmpl = (fs::temp_directory_path() / "pelm-facts-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~FixtureTree() { fs::remove_all(root); }
  void write(const std::string& relative, const std::string& text) const {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

// A source reading the fixture tree, with link addresses given by the test.
class FixtureSource final : public linux_host::facts::LinuxFactSource {
 public:
  using LinuxFactSource::LinuxFactSource;
  std::optional<std::vector<LinkAddress>> links;
  std::optional<std::vector<LinkAddress>> link_addresses() override { return links; }
};

LinkAddress link(std::string name, std::vector<std::uint8_t> address, bool ethernet = true) {
  return LinkAddress{std::move(name), ethernet, std::move(address)};
}

constexpr const char* kCpuinfo =
    "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz  \n"
    "physical id\t: 0\ncore id\t\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz  \n"
    "physical id\t: 0\ncore id\t\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz  \n"
    "physical id\t: 0\ncore id\t\t: 1\nflags\t\t: fpu vme hypervisor lahf_lm\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz  \n"
    "physical id\t: 1\ncore id\t\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n\n";

TEST(MachineFacts, CollectedFromAFixtureTree) {
  FixtureTree tree;
  tree.write("etc/os-release",
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n");
  tree.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  tree.write("proc/sys/kernel/arch", "x86_64\n");
  tree.write("proc/sys/kernel/hostname", " build-host \n");
  tree.write("proc/cpuinfo", kCpuinfo);
  tree.write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:  1 kB\n");
  tree.write("sys/class/dmi/id/product_name", "VirtualMac2,1\n");
  tree.write("sys/class/dmi/id/product_family", "Virtual Machine\n");
  tree.write("sys/class/dmi/id/product_serial", "  SER123  \n");
  tree.write("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4E4B32\n");
  tree.write("sys/block/loop0/device/serial", "loop\n");
  tree.write("sys/block/vda/device/serial", "disk-serial-1\n");
  tree.write("sys/block/vdb/device/serial", "disk-serial-2\n");

  FixtureSource source(tree.root);
  source.links = std::vector<LinkAddress>{
      link("en1", {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x0a}),
      link("en0", {0x00, 0x1b, 0x63, 0xaa, 0xbb, 0xcc}),
  };
  const facts::MachineFacts f = facts::collect_from(source);
  facts::MachineFacts expected;
  expected.platform = "macos";
  expected.os_version = "12";
  expected.os_build = "6.1.0-18-amd64";
  expected.arch = "x86_64";
  expected.hostname = "build-host";
  expected.hardware_vendor = "Apple";
  expected.hardware_model = "Virtual Machine";
  expected.model_identifier = "VirtualMac2,1";
  expected.serial_number = "SER123";
  expected.virtualization = "apple";
  expected.cpu_model = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
  expected.cpu_cores = 3;
  expected.cpu_threads = 4;
  expected.memory_total_bytes = 16318412ULL * 1024;
  expected.firmware_uuid = "4c4c4544-0042-3510-8052-b4c04f4e4b32";
  expected.board_serial = "";
  expected.disk_serial = "disk-serial-1";
  expected.mac_addresses = {"00:1b:63:aa:bb:cc", "3c:22:fb:01:02:0a"};
  EXPECT_EQ(f, expected);

  EXPECT_EQ(
      facts::to_json(f),
      R"({"platform":"macos","os_version":"12","os_build":"6.1.0-18-amd64",)"
      R"("arch":"x86_64","hostname":"build-host","hardware_vendor":"Apple",)"
      R"("hardware_model":"Virtual Machine","model_identifier":"VirtualMac2,1",)"
      R"("serial_number":"SER123","virtualization":"apple",)"
      R"("cpu_model":"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz","cpu_cores":3,)"
      R"("cpu_threads":4,"memory_total_bytes":16710053888,)"
      R"("firmware_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4b32","board_serial":"",)"
      R"("disk_serial":"disk-serial-1","mac_addresses":["00:1b:63:aa:bb:cc","3c:22:fb:01:02:0a"]})");
}

TEST(MachineFacts, EveryMissingSourceGivesEmptyOrZero) {
  FixtureTree tree;  // nothing in it
  FixtureSource source(tree.root);
  const facts::MachineFacts f = facts::collect_from(source);
  facts::MachineFacts expected;
  expected.platform = "macos";
  expected.hardware_vendor = "Apple";
  expected.virtualization = "none";
  EXPECT_EQ(f, expected);
}

TEST(MachineFacts, ThreadsFallBackToCoresAndModelToIdentifier) {
  FixtureTree tree;
  // Cores known from core ids, but no "processor" lines to count.
  tree.write("proc/cpuinfo", "physical id: 0\ncore id: 0\n\nphysical id: 0\ncore id: 1\n");
  tree.write("sys/class/dmi/id/product_name", "Mac14,2\n");
  FixtureSource source(tree.root);
  const facts::MachineFacts f = facts::collect_from(source);
  EXPECT_EQ(f.cpu_cores, 2u);
  EXPECT_EQ(f.cpu_threads, 2u);
  EXPECT_EQ(f.hardware_model, "Mac14,2");
  EXPECT_EQ(f.model_identifier, "Mac14,2");
  EXPECT_EQ(f.virtualization, "none");  // cpuinfo without the hypervisor flag
}

TEST(MachineFacts, VirtualizationRule) {
  const std::expected<std::int32_t, int> present = 1;
  const std::expected<std::int32_t, int> absent = 0;
  const std::expected<std::int32_t, int> unreadable = std::unexpected(2);
  EXPECT_EQ(facts::virtualization_of(present, "VirtualMac2,1"), "apple");
  EXPECT_EQ(facts::virtualization_of(present, "VirtualMac"), "apple");
  EXPECT_EQ(facts::virtualization_of(present, "VirtualMa"), "unknown");
  EXPECT_EQ(facts::virtualization_of(present, "Mac14,2"), "unknown");
  EXPECT_EQ(facts::virtualization_of(absent, "VirtualMac2,1"), "none");
  EXPECT_EQ(facts::virtualization_of(unreadable, "VirtualMac2,1"), "none");
}

TEST(MachineFacts, FirmwareUuidTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", ""},
      {"4C4C4544-0042-3510-8052-B4C04F4E4B32", "4c4c4544-0042-3510-8052-b4c04f4e4b32"},
      {"4C4C4544004235108052B4C04F4E4B32----", "4c4c4544004235108052b4c04f4e4b32----"},
      {"4C4C4544-0042-3510-8052-B4C04F4E4B3", ""},
      {"4C4C4544-0042-3510-8052-B4C04F4E4B3G", ""},
      {"4C4C454400423510-8052-B4C04F4E4B3200", ""},  // 36 bytes, 34 digits
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(facts::normalize_firmware_uuid(in), out) << in;
}

TEST(MachineFacts, MacAddressFilterSortDedupeAndCap) {
  std::vector<LinkAddress> links = {
      link("en0", {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x0a}),
      link("en5", {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x0a}),  // shared address: one entry
      link("bridge0", {0x02, 0, 0, 0, 0, 1}),
      link("lo", {0x02, 0, 0, 0, 0, 2}),
      link("awdl0", {0x02, 0, 0, 0, 0, 3}),
      link("en9", {0, 0, 0, 0, 0, 0}),
      link("en8", {0x02, 0, 0, 0, 0, 4}, /*ethernet=*/false),
      link("en7", {0x02, 0, 0, 0, 0, 5, 6, 7}),
  };
  EXPECT_EQ(facts::mac_addresses_of(links), (std::vector<std::string>{"3c:22:fb:01:02:0a"}));

  std::vector<LinkAddress> many;
  for (int i = 20; i > 0; --i) {
    many.push_back(
        link("en" + std::to_string(i), {0xaa, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}));
  }
  const auto capped = facts::mac_addresses_of(many);
  ASSERT_EQ(capped.size(), 16u);
  EXPECT_EQ(capped.front(), "aa:00:00:00:00:01");
  EXPECT_EQ(capped.back(), "aa:00:00:00:00:10");
}

TEST(MachineFacts, RealMachineCollectsWithoutFailing) {
  const facts::MachineFacts f = facts::collect();
  EXPECT_EQ(f.platform, "macos");
  EXPECT_FALSE(f.arch.empty());
  EXPECT_GT(f.cpu_threads, 0u);
  EXPECT_GT(f.memory_total_bytes, 0u);
  for (const auto& mac : f.mac_addresses) EXPECT_EQ(mac.size(), 17u);
}

}  // namespace
