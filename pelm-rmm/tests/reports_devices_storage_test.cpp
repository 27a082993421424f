// The devices and storage reports over fake machines, and the firewall
// report that this platform cannot give.
#include <gtest/gtest.h>

#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/tests/reports_fixture.hpp"

namespace {

namespace reports = pelm_rmm::reports;
using reports_test::FakeRoot;
using reports_test::TestHost;
using reports_test::text_of;
using reports_test::uid;
namespace hw = linux_host::hardware;
using V = hw::RegValue;

TEST(DevicesReport, FromSysfsAsoundAndBlueZ) {
  FakeRoot root;
  const std::string usb = "sys/bus/usb/devices/";
  root.mkdir(usb + "usb1");
  root.mkdir(usb + "usb2");
  const auto dev = [&](const std::string& n, std::vector<std::pair<const char*, const char*>> a) {
    for (const auto& [k, v] : a) root.write(usb + n + "/" + k, std::string(v) + "\n");
  };
  dev("1-1", {{"idVendor", "05e3"},
              {"idProduct", "0610"},
              {"bcdDevice", "0210"},
              {"bDeviceClass", "09"},
              {"speed", "480"},
              {"product", "USB2.1 Hub"},
              {"manufacturer", "GenesysLogic"}});
  dev("1-1.2", {{"idVendor", "0001"},
                {"idProduct", "002c"},
                {"bcdDevice", "0100"},
                {"bDeviceClass", "00"},
                {"speed", "1.5"},
                {"product", "Keyboard"},
                {"serial", "A1B2"}});
  dev("1-1:1.0", {{"bInterfaceClass", "09"}});
  dev("2-1",
      {{"idVendor", "0bda"}, {"idProduct", "8153"}, {"speed", "5000"}, {"bDeviceClass", "00"}});
  root.write("proc/asound/cards",
             " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
             "                      HDA Intel PCH at 0x6001 irq 147\n"
             " 1 [Headset        ]: USB-Audio - Jabra Headset\n"
             "                      GN Netcom A/S Jabra at usb-0000:00:14.0-2\n");
  root.write("proc/asound/card1/usbid", "0b0e:0412\n");
  root.write("sys/class/bluetooth/hci0/rfkill3/state", "1\n");
  root.write("var/lib/bluetooth/AA:BB:CC:DD:EE:FF/settings", "[General]\n");
  root.write("var/lib/bluetooth/AA:BB:CC:DD:EE:FF/11:22:33:44:55:66/info",
             "[General]\nName=WH-1000XM4\nClass=0x240404\n\n[LinkKey]\nKey=00\n");
  root.mkdir("var/lib/bluetooth/AA:BB:CC:DD:EE:FF/cache");
  TestHost host(root.path());
  auto r = reports::DevicesReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(
      text_of(*r),
      R"({"audio":[{"is_default_input":false,"is_default_output":false,"name":"HDA Intel PCH",)"
      R"("transport":"Built-in","uid":")" +
          uid("macos-audio:HDA Intel PCH") +
          R"("},{"is_default_input":false,"is_default_output":false,"name":"Jabra Headset",)"
          R"("transport":"USB","uid":")" +
          uid("macos-audio:Jabra Headset") +
          R"("}],"bluetooth":[{"address":"11:22:33:44:55:66","device_class":"Audio/Video",)"
          R"("is_connected":false,"is_paired":true,"name":"WH-1000XM4","uid":")" +
          uid("macos-bt:11:22:33:44:55:66") +
          R"("}],"bluetooth_controller":{"built_in":true,"state":"On","uid":")" +
          uid("macos-bt-controller:bt-controller") +
          R"("},"usb":[{"children":[{"device_class":"Per-Interface","name":"Keyboard",)"
          R"("product_id":44,"serial":"A1B2","speed_mbps":2,"uid":")" +
          uid("usb:0001:002c:A1B2") +
          R"(","vendor_id":1,"version":"1.00"}],"device_class":"Hub",)"
          R"("manufacturer":"GenesysLogic","name":"USB2.1 Hub","product_id":1552,)"
          R"("speed_mbps":480,"uid":")" +
          uid("usb:05e3:0610") +
          R"(","vendor_id":1507,"version":"2.10"},{"device_class":"Per-Interface",)"
          R"("product_id":33107,"speed_mbps":5000,"uid":")" +
          uid("usb:0bda:8153") + R"(","vendor_id":3034}]})");

  FakeRoot empty;
  TestHost bare(empty.path());
  auto e = reports::DevicesReport::collect_from(bare);
  ASSERT_TRUE(e);
  EXPECT_EQ(text_of(*e), R"({"audio":[],"bluetooth":[],"usb":[]})");
}

TEST(DevicesReport, UsbTablesAndIdentifiers) {
  FakeRoot root;
  TestHost host(root.path());
  host.make_registry = [] {
    hw::Registry reg;
    hw::Entry& hc = reg.add({"IOUSBHostController"});
    reg.mutable_root().attach_usb(hc);
    const auto add = [&](std::vector<std::pair<std::string, V>> props) {
      hw::Entry& d = reg.add({"IOUSBHostDevice"}, &hc);
      for (auto& [k, v] : props) d.set(k, v);
      hc.attach_usb(d);
    };
    add({{"idVendor", V::number(1)},
         {"idProduct", V::number(44)},
         {"Device Speed", V::number(3)},
         {"bDeviceClass", V::number(12)}});
    add({{"idVendor", V::number(1)},
         {"idProduct", V::number(44)},
         {"Device Speed", V::number(9)},
         {"bDeviceClass", V::number(239 + 256)}});
    add({{"idVendor", V::string("0x05ac")},
         {"kUSBProductString", V::string("Magic Mouse")},
         {"Device Speed", V::string("fast")},
         {"kUSBSerialNumberString", V::string("S9")}});
    add({{"idVendor", V::string("x")}, {"idProduct", V::number(0x10000 + 5)}});
    return reg;
  };
  auto r = reports::DevicesReport::collect_from(host);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->usb.size(), 4u);
  EXPECT_EQ(r->usb[0].uid, uid("usb:0001:002c"));
  EXPECT_EQ(r->usb[0].speed_mbps, 5000u);
  EXPECT_EQ(r->usb[0].device_class, "Unknown");
  EXPECT_EQ(r->usb[1].uid, r->usb[0].uid);  // identical devices without serials
  EXPECT_EQ(r->usb[1].speed_mbps, 0u);
  EXPECT_EQ(r->usb[1].device_class, "Miscellaneous");
  EXPECT_EQ(r->usb[2].uid, uid("Magic Mouse"));
  EXPECT_EQ(r->usb[2].serial, "S9");
  EXPECT_FALSE(r->usb[2].speed_mbps);
  EXPECT_FALSE(r->usb[2].device_class);
  EXPECT_EQ(r->usb[3].uid, uid("usb"));
  EXPECT_EQ(r->usb[3].product_id, 5);
}

TEST(DevicesReport, AudioBluetoothAndController) {
  FakeRoot root;
  TestHost host(root.path());
  using hw::four_cc;
  hw::AudioFacts audio;
  audio.default_output = 7;
  audio.devices = {
      {.id = 3, .transport = four_cc("airp"), .name = "AirPlay"},
      {.id = 4, .transport = four_cc("grup"), .name = "Aggregate"},
      {.id = 5, .transport = four_cc("virt"), .name = "Loopback"},
      {.id = 6, .transport = std::nullopt, .name = "Gone"},
      {.id = 7,
       .transport = four_cc("usb "),
       .name = "USB Mic",
       .manufacturer = "Acme",
       .input_buffers = std::vector<std::uint32_t>{},
       .output_buffers = std::vector<std::uint32_t>{1, 1}},
      {.id = 8, .transport = four_cc("hdmi")},
      {.id = 9, .transport = four_cc("zzzz"), .name = "Odd"},
  };
  host.audio_facts = audio;
  host.make_registry = [] {
    hw::Registry reg;
    const auto bt = [&](std::vector<std::pair<std::string, V>> props) {
      hw::Entry& d = reg.add({"IOBluetoothDevice"});
      for (auto& [k, v] : props) d.set(k, v);
    };
    const std::string addr("\x9c\xfc\xe8\x12\x03\xab", 6);
    bt({{"BD_ADDR", V::data(addr)}, {"BTTTYName", V::string("Bluetooth-Incoming-Port")}});
    bt({{"BD_ADDR", V::data(addr.substr(0, 5))}, {"Name", V::string("Short")}});
    bt({{"BD_ADDR", V::data(addr.substr(0, 5))},
        {"BTAddress", V::data(addr)},
        {"Name", V::string("Speaker")},
        {"ClassOfDevice", V::number(0x1f00)},
        {"Connected", V::boolean(true)}});
    bt({{"BD_ADDR", V::data(addr)},
        {"BTTTYName", V::string("Pad-Port")},
        {"Name", V::string("ignored")},
        {"ClassOfDevice", V::number(0)},
        {"DeviceType", V::string("Keyboard")},
        {"Paired", V::number(1)}});
    hw::Entry& pci = reg.add({"IOPCIDevice"});
    pci.set("name", V::data(std::string("bluetooth\0", 10)));
    pci.set("vendor-id", V::data(std::string("\xe4\x14\0\0", 4)));
    pci.set("compatible", V::data(std::string("pci14e4,5f71\0pciclass,028000\0", 29)));
    return reg;
  };
  auto r = reports::DevicesReport::collect_from(host);
  ASSERT_TRUE(r);
  auto v = r->to_json();
  ASSERT_TRUE(v);
  const auto* o = v->if_object();
  EXPECT_EQ(pelm_base::json::write(*o->find("audio")).value_or(""),
            R"([{"input_channels":0,"is_default_input":false,"is_default_output":true,)"
            R"("manufacturer":"Acme","name":"USB Mic","output_channels":2,"transport":"USB",)"
            R"("uid":")" +
                uid("macos-audio:USB Mic") +
                R"("},{"is_default_input":false,"is_default_output":false,"transport":"HDMI",)"
                R"("uid":")" +
                uid("macos-audio:audio:8") +
                R"("},{"is_default_input":false,"is_default_output":false,"name":"Odd",)"
                R"("transport":"Unknown","uid":")" +
                uid("macos-audio:Odd") + R"("}])");
  EXPECT_EQ(pelm_base::json::write(*o->find("bluetooth")).value_or(""),
            R"([{"address":"9C:FC:E8:12:03:AB","device_class":"Unknown","is_connected":true,)"
            R"("is_paired":false,"name":"Speaker","uid":")" +
                uid("macos-bt:9C:FC:E8:12:03:AB") +
                R"("},{"address":"9C:FC:E8:12:03:AB","device_class":"Keyboard",)"
                R"("is_connected":false,"is_paired":true,"name":"Pad-Port","uid":")" +
                uid("macos-bt:9C:FC:E8:12:03:AB") + R"("}])");
  EXPECT_EQ(pelm_base::json::write(*o->find("bluetooth_controller")).value_or(""),
            R"({"built_in":false,"chipset":"5F71","state":"Off","transport":"PCIe","uid":")" +
                uid("macos-bt-controller:5F71") + R"(","vendor_id":5348})");

  host.make_registry = [] {
    hw::Registry reg;
    reg.remove_root();
    return reg;
  };
  auto failed = reports::DevicesReport::collect_from(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "platform API failed: IORegistryGetRootEntry failed");
}

TEST(StorageReport, DisksPartitionsAndVolumes) {
  FakeRoot root;
  TestHost host(root.path());
  host.make_registry = [] {
    hw::Registry reg;
    hw::Entry& nvme = reg.add({"IONVMeBlockStorageDevice"});
    nvme.set("Device Characteristics",
             V::dictionary({{"Product Name", V::string("APPLE SSD AP0512Z")},
                            {"Serial Number", V::string("0ba0")},
                            {"Product Revision Level", V::number(1)}}));
    nvme.set("Protocol Characteristics",
             V::dictionary({{"Physical Interconnect", V::string("Apple Fabric")}}));
    const auto media = [&](hw::Entry* parent, const char* bsd, bool whole,
                           std::vector<std::pair<std::string, V>> props = {}) -> hw::Entry& {
      hw::Entry& e = reg.add({"IOMedia"}, parent);
      e.set("BSD Name", V::string(bsd));
      if (whole) e.set("Whole", V::boolean(true));
      for (auto& [k, v] : props) e.set(k, v);
      return e;
    };
    hw::Entry& disk0 = media(&nvme, "disk0", true, {{"Size", V::number(500277790720)}});
    media(&disk0, "disk0s1", false, {{"Content", V::string("Apple_APFS_ISC")}});
    media(&disk0, "disk0s2", false, {{"Writable", V::boolean(false)}});
    media(&disk0, "disk0s3", false);
    hw::Entry& disk3 = media(nullptr, "disk3", true, {{"Removable", V::boolean(true)}});
    media(&disk3, "disk3s1s1", false, {{"Content Hint", V::string("41504653-0000")}});
    media(&disk3, "disk3s5", false, {{"Size", V::number(-1)}});
    media(&disk3, "disk3s6", false);
    media(nullptr, "disk9s1", false);
    media(nullptr, "", false);
    media(nullptr, "diskette", false);
    return reg;
  };
  host.mount_records = std::vector<hw::MountRecord>{
      {"/dev/disk3s1s1", "/", "apfs", 4096, 100, 40, hw::kMountReadOnly},
      {"/dev/disk3s5", "/System/Volumes/Data", "apfs", 4096, 1000, 500, 0},
      {"/dev/disk0s2", "/Volumes/First", "msdos", 512, 10, 1, 0},
      {"/dev/disk0s2", "/Volumes/Second", "hfs", 512, 20, 2, hw::kMountJournaled},
      {"/dev/disk0s3", "/Volumes/Old", "hfs", 512, 20, 2, 0},
      {"//user@server/share", "/Volumes/share", "smbfs", 512, 20, 2, 0},
      {"/dev/", "/Volumes/odd", "hfs", 512, 20, 2, 0},
  };
  auto r = reports::StorageReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->disks.size(), 2u);
  const auto& d0 = r->disks[0];
  EXPECT_EQ(d0.uid, uid("macos-disk:disk0"));
  EXPECT_EQ(d0.model, "APPLE SSD AP0512Z");
  EXPECT_EQ(d0.serial, "0ba0");
  EXPECT_FALSE(d0.revision);  // not text
  EXPECT_EQ(d0.interface, "Apple Fabric");
  EXPECT_EQ(d0.size_bytes, 500277790720u);
  ASSERT_EQ(d0.partitions.size(), 3u);
  EXPECT_TRUE(d0.partitions[0].is_bootable);
  EXPECT_EQ(d0.partitions[0].partition_type, "Apple_APFS_ISC");
  EXPECT_FALSE(d0.partitions[0].is_read_only);
  EXPECT_TRUE(d0.partitions[1].is_read_only);
  ASSERT_EQ(d0.partitions[1].logical_disks.size(), 1u);
  const auto& second = d0.partitions[1].logical_disks[0];
  EXPECT_EQ(second.label, "Second");  // the later of two mounts
  EXPECT_EQ(second.journaling_supported, true);
  EXPECT_EQ(second.is_journaling, true);
  EXPECT_EQ(d0.partitions[2].logical_disks.at(0).is_journaling, false);
  const auto& d3 = r->disks[1];
  EXPECT_FALSE(d3.model);
  EXPECT_TRUE(d3.is_removable);
  ASSERT_EQ(d3.partitions.size(), 3u);
  EXPECT_EQ(d3.partitions[0].name, "41504653-0000");
  const auto& startup = d3.partitions[0].logical_disks.at(0);
  EXPECT_TRUE(startup.is_startup);
  EXPECT_FALSE(startup.label);
  EXPECT_TRUE(startup.is_read_only);
  EXPECT_EQ(startup.is_journaling, true);  // apfs, although not flagged
  EXPECT_EQ(startup.space_total_bytes, 409600u);
  EXPECT_EQ(startup.space_free_bytes, 163840u);
  EXPECT_FALSE(d3.partitions[1].size_bytes);
  EXPECT_EQ(d3.partitions[1].logical_disks.at(0).label, "Data");
  EXPECT_TRUE(d3.partitions[2].logical_disks.empty());

  host.make_registry = [] {
    hw::Registry reg;
    reg.fail_matching(0xe00002c7);
    return reg;
  };
  auto failed = reports::StorageReport::collect_from(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "platform API failed: IOServiceGetMatchingServices failed: 0xe00002c7");
}

TEST(StorageReport, FromBlockClassAndMountTable) {
  FakeRoot root;
  const std::string sda = "sys/class/block/sda/";
  root.write(sda + "size", "1000215216\n");
  root.write(sda + "removable", "0\n");
  root.write(sda + "ro", "0\n");
  root.write(sda + "dev", "8:0\n");
  root.write(sda + "device/model", "Samsung SSD 870 \n");
  root.write(sda + "device/rev", "SVT02B6Q\n");
  root.write(sda + "sda1/partition", "1\n");
  root.write(sda + "sda1/size", "1048576\n");
  root.write(sda + "sda1/ro", "0\n");
  root.write(sda + "sda1/dev", "8:1\n");
  root.write(sda + "sda2/partition", "2\n");
  root.write(sda + "sda2/size", "2048\n");
  root.write(sda + "sda2/ro", "1\n");
  root.write(sda + "sda2/dev", "8:2\n");
  root.write("sys/class/block/sda1/partition", "1\n");
  root.write("sys/class/block/loop0/size", "0\n");
  root.write("run/udev/data/b8:0", "E:ID_SERIAL_SHORT=S5Y1NX0R\n");
  root.write("run/udev/data/b8:1",
             "E:ID_FS_TYPE=ext4\nE:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n");
  root.write("proc/self/mountinfo",
             "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "30 22 0:26 / /proc rw,nosuid - proc proc rw\n");
  TestHost host(root.path());
  auto mounts = host.mounts();
  ASSERT_TRUE(mounts);
  ASSERT_EQ(mounts->size(), 2u);
  for (auto& m : *mounts) {
    m.bsize = 4096;
    m.blocks = 1000;
    m.bavail = 250;
  }
  host.mount_records = mounts;
  auto r = reports::StorageReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(text_of(*r),
            R"({"disks":[{"is_detachable":false,"is_removable":false,"model":"Samsung SSD 870",)"
            R"("partitions":[{"is_bootable":false,"is_primary":true,"is_read_only":false,)"
            R"("logical_disks":[{"auto_backup_enabled":false,"bsd_name":"sda1",)"
            R"("filesystem":"ext4","is_journaling":true,"is_read_only":false,"is_startup":true,)"
            R"("journaling_supported":false,"preserves_case":true,"space_free_bytes":1024000,)"
            R"("space_total_bytes":4096000,"uid":")" +
                uid("macos-volume:sda1") +
                R"("}],"name":"0fc63daf-8483-4772-8e79-3d69d8477de4","partition_type":"ext4",)"
                R"("size_bytes":536870912,"uid":")" +
                uid("macos-partition:sda1") +
                R"("},{"is_bootable":false,"is_primary":true,"is_read_only":true,)"
                R"("logical_disks":[],"size_bytes":1048576,"uid":")" +
                uid("macos-partition:sda2") +
                R"("}],"revision":"SVT02B6Q","serial":"S5Y1NX0R","size_bytes":512110190592,)"
                R"("smart_capable":false,"uid":")" +
                uid("macos-disk:sda") + R"("}]})");
}

TEST(StorageReport, WholeDiskFileSystemsAndMappedVolumes) {
  FakeRoot root;
  // vda: a file system on the whole disk, mounted at "/".
  root.write("sys/class/block/vda/size", "41943040\n");
  root.write("sys/class/block/vda/ro", "0\n");
  root.write("sys/class/block/vda/dev", "254:0\n");
  root.write("run/udev/data/b254:0", "E:ID_FS_TYPE=ext4\n");
  // sdb1 holds an LVM volume (dm-0); sdb2 an encrypted one (dm-1) with an
  // LVM volume inside it (dm-2).
  const std::string sdb = "sys/class/block/sdb/";
  root.write(sdb + "size", "2000000\n");
  root.write(sdb + "dev", "8:16\n");
  for (const char* part : {"sdb1", "sdb2"}) {
    root.write(sdb + part + "/partition", "1\n");
    root.write(sdb + part + "/size", "1000000\n");
    root.write(std::string("sys/class/block/") + part + "/partition", "1\n");
  }
  const auto mapped = [&](const std::string& dm, const std::string& name, const std::string& slave,
                          const std::string& dev) {
    const std::string d = "sys/class/block/" + dm + "/";
    root.write(d + "size", "500000\n");
    root.write(d + "dev", dev + "\n");
    root.write(d + "dm/name", name + "\n");
    root.write(d + "slaves/" + slave + "/dev", "x\n");
  };
  mapped("dm-0", "vg-srv", "sdb1", "253:0");
  mapped("dm-1", "luks-home", "sdb2", "253:1");
  mapped("dm-2", "vg2-home", "dm-1", "253:2");
  root.write("sys/class/block/dm-1/dm/uuid", "CRYPT-LUKS2-x\n");
  root.write("run/udev/data/b253:0", "E:ID_FS_TYPE=xfs\n");
  TestHost host(root.path());
  const auto record = [](const char* from, const char* on, const char* fs) {
    hw::MountRecord m;
    m.from = from;
    m.on = on;
    m.fstype = fs;
    m.bsize = 4096;
    m.blocks = 1000;
    m.bavail = 100;
    return m;
  };
  host.mount_records = std::vector<hw::MountRecord>{
      record("/dev/vda", "/", "ext4"),
      record("/dev/mapper/vg-srv", "/srv", "xfs"),
      record("/dev/mapper/vg2-home", "/home", "ext4"),
      record("/dev/mapper/nowhere", "/lost", "ext4"),
  };
  auto r = reports::StorageReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  // The mapped volumes are no disks of their own.
  ASSERT_EQ(r->disks.size(), 2u) << text_of(*r);
  const auto& b = r->disks[0];
  EXPECT_EQ(b.uid, uid("macos-disk:sdb"));
  ASSERT_EQ(b.partitions.size(), 2u);
  ASSERT_EQ(b.partitions[0].logical_disks.size(), 1u);
  EXPECT_EQ(b.partitions[0].logical_disks[0].bsd_name, std::optional<std::string>("dm-0"));
  EXPECT_EQ(b.partitions[0].logical_disks[0].label, std::optional<std::string>("srv"));
  ASSERT_EQ(b.partitions[1].logical_disks.size(), 1u);
  EXPECT_EQ(b.partitions[1].logical_disks[0].bsd_name, std::optional<std::string>("dm-2"));
  const auto& v = r->disks[1];
  EXPECT_EQ(v.uid, uid("macos-disk:vda"));
  ASSERT_EQ(v.partitions.size(), 1u);
  EXPECT_NE(
      text_of(*r).find(R"("partitions":[{"is_bootable":false,"is_primary":true,)"
                       R"("is_read_only":false,"logical_disks":[{"auto_backup_enabled":false,)"
                       R"("bsd_name":"vda","filesystem":"ext4","is_journaling":false,)"
                       R"("is_read_only":false,"is_startup":true,)"
                       R"("journaling_supported":false,"preserves_case":true,)"
                       R"("space_free_bytes":409600,"space_total_bytes":4096000,"uid":")" +
                       uid("macos-volume:vda") +
                       R"("}],"partition_type":"ext4","size_bytes":21474836480,"uid":")" +
                       uid("macos-partition:vda") + R"("}])"),
      std::string::npos)
      << text_of(*r);
}

TEST(StorageReport, MountTableText) {
  const auto list = hw::parse_mountinfo(
      "36 35 98:0 / /mnt/my\\040disk ro,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 35 98:1 / /srv rw - xfs /dev/sdb1 rw\n"
      "garbage line\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].on, "/mnt/my disk");
  EXPECT_EQ(list[0].from, "/dev/root");
  EXPECT_EQ(list[0].fstype, "ext3");
  EXPECT_EQ(list[0].flags, hw::kMountReadOnly | hw::kMountJournaled);
  EXPECT_EQ(list[1].flags, hw::kMountJournaled);
}

// Which lines of a mount table are file systems mounted (listed) and which
// are bind mounts of a folder inside one (left out): a bind of a folder is
// another view of a volume mounted elsewhere, no volume of its own.
TEST(StorageReport, MountTableLeavesOutBindsOfFolders) {
  struct Case {
    const char* what;
    const char* line;
    bool listed;
  };
  const Case cases[] = {
      {"the root file system", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", true},
      {"a bind of a folder of it", "40 27 254:0 /usr /srv/usr rw,relatime - ext4 /dev/vda rw",
       false},
      {"a bind of a file of it (a container's /etc/hosts)",
       "41 27 254:0 /var/lib/docker/containers/c1/hosts /etc/hosts rw - ext4 /dev/vda rw", false},
      {"a bind of its root itself", "42 27 254:0 / /mnt/root rw,relatime - ext4 /dev/vda rw", true},
      {"a bind of a folder with a blank in its name",
       "43 27 254:0 /my\\040data /srv/data rw - ext4 /dev/vda rw", false},
      {"a container's overlay root",
       "50 1 0:52 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w", true},
      {"a tmpfs", "51 27 0:26 / /run rw,nosuid - tmpfs tmpfs rw,mode=755", true},
      {"a bind of a folder of a tmpfs",
       "52 27 0:26 /user/1000 /mnt/run rw,nosuid - tmpfs tmpfs rw,mode=755", false},
      {"a btrfs subvolume at /",
       "60 1 0:31 /@ / rw,relatime - btrfs /dev/sda2 rw,ssd,space_cache=v2,subvolid=256,subvol=/@",
       true},
      {"another subvolume of it",
       "61 60 0:31 /@home /home rw - btrfs /dev/sda2 rw,subvolid=257,subvol=/@home", true},
      {"a bind of a folder of a subvolume",
       "62 60 0:31 /@/var/lib/m /srv/m rw - btrfs /dev/sda2 rw,subvolid=256,subvol=/@", false},
      {"the top of a btrfs file system",
       "63 27 0:31 / /mnt/pool rw - btrfs /dev/sda2 rw,subvolid=5,subvol=/", true},
      {"a btrfs mount that does not name its subvolume (an old kernel): kept",
       "65 1 0:31 /@ / rw - btrfs /dev/sda2 rw,space_cache", true},
      {"a subvolume with a blank in its name",
       "64 27 0:31 /@my\\040vol /mnt/v rw - btrfs /dev/sda2 rw,subvolid=300,subvol=/@my\\040vol",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hw::parse_mountinfo(std::string(c.line) + "\n").size(), c.listed ? 1u : 0u);
  }
}

// The storage report's volume of a whole-disk file system on vda, whatever
// else of it is mounted: the startup volume stays the mount at "/".
TEST(StorageReport, TheStartupVolumeBesideBindsAndSecondMounts) {
  FakeRoot root;
  root.write("sys/class/block/vda/size", "41943040\n");
  root.write("sys/class/block/vda/dev", "254:0\n");
  root.write("run/udev/data/b254:0", "E:ID_FS_TYPE=ext4\n");
  struct Case {
    const char* what;
    const char* mountinfo;
    // The one volume of vda: its label ("" for none) and whether it is the
    // startup volume; nullptr: vda has no volume.
    const char* label;
    bool is_startup;
  };
  const Case cases[] = {
      {"a folder of / bound elsewhere",
       "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
       "40 27 254:0 /usr /srv/usr rw - ext4 /dev/vda rw\n",
       "", true},
      {"/ itself bound elsewhere",
       "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
       "42 27 254:0 / /mnt/root rw - ext4 /dev/vda rw\n",
       "", true},
      {"/ itself bound elsewhere, listed first",
       "42 30 254:0 / /mnt/root rw - ext4 /dev/vda rw\n"
       "27 1 254:0 / / rw - ext4 /dev/vda rw\n",
       "", true},
      {"btrfs subvolumes at / and /home, and a bind of a folder of one",
       "60 1 254:0 /@ / rw - btrfs /dev/vda rw,subvolid=256,subvol=/@\n"
       "61 60 254:0 /@home /home rw - btrfs /dev/vda rw,subvolid=257,subvol=/@home\n"
       "62 60 254:0 /@/srv /srv/bind rw - btrfs /dev/vda rw,subvolid=256,subvol=/@\n",
       "", true},
      {"a data volume mounted twice: the later mount",
       "27 1 8:0 / / rw - ext4 /dev/sda1 rw\n"
       "44 27 254:0 / /data rw - ext4 /dev/vda rw\n"
       "45 27 254:0 / /backup rw - ext4 /dev/vda rw\n",
       "backup", false},
      {"a data volume and a bind of a folder of it",
       "27 1 8:0 / / rw - ext4 /dev/sda1 rw\n"
       "44 27 254:0 / /data rw - ext4 /dev/vda rw\n"
       "46 44 254:0 /shared /srv/shared rw - ext4 /dev/vda rw\n",
       "data", false},
      {"a container on an overlay with files of vda bound in",
       "50 1 0:52 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
       "51 50 254:0 /var/lib/docker/containers/c1/hosts /etc/hosts rw - ext4 /dev/vda rw\n",
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root.write("proc/self/mountinfo", c.mountinfo);
    TestHost host(root.path());
    auto r = reports::StorageReport::collect_from(host);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->disks.size(), 1u);
    const auto& parts = r->disks[0].partitions;
    if (c.label == nullptr) {
      EXPECT_TRUE(parts.empty()) << text_of(*r);
      continue;
    }
    ASSERT_EQ(parts.size(), 1u) << text_of(*r);
    ASSERT_EQ(parts[0].logical_disks.size(), 1u) << text_of(*r);
    const auto& volume = parts[0].logical_disks[0];
    EXPECT_EQ(volume.label.value_or(""), c.label) << text_of(*r);
    EXPECT_EQ(volume.is_startup, c.is_startup) << text_of(*r);
  }
}

TEST(FirewallReport, AlwaysNotSupportedAndTheRecordsForm) {
  // Whatever the machine has (this one may run nftables), the same answer.
  for (int i = 0; i < 2; ++i) {
    auto none = reports::FirewallReport::collect_blocking();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), pelm_rmm::error::ReportError::Kind::Unsupported);
    EXPECT_EQ(none.error().to_string(), "not supported on this platform");
  }
  // The record's JSON form, were one produced: the uid and the known flags.
  reports::FirewallReport known{.uid = "u", .enabled = true, .enabled_public = false};
  EXPECT_EQ(text_of(known), R"({"enabled":true,"enabled_public":false,"uid":"u"})");
}

}  // namespace
