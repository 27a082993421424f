// The registry of a Linux machine, from /sys (and BlueZ's and udev's state
// under /var/lib and /run), all read under a root prefix:
//
//   IOPlatformExpertDevice  IOPlatformUUID <- dmi/id/product_uuid,
//                           model <- dmi/id/product_name (as data)
//   AppleSMC                smc-version <- dmi/id/bios_version (the firmware)
//   AppleSmartBattery       the first class/power_supply entry of type Battery
//                           that powers the system: Voltage (mV), Amperage
//                           (mA, negative while discharging), Temperature
//                           (hundredths of a degree), CycleCount, the three
//                           capacities in mAh (from charge_* or energy_*),
//                           DeviceName, Serial and the state flags
//   IOAccelerator           the first class/drm/cardN: model <- its driver
//                           and PCI id, IOSourceVersion <- the driver
//                           module's version
//   USB plane               bus/usb/devices: each root hub (usbN) stands for
//                           its host controller and carries no idVendor, the
//                           devices below it carry the descriptor fields
//   IOBluetoothHCIController  class/bluetooth/hciN: Built-In, and
//                           BluetoothTransportConnected when its radio is
//                           not blocked
//   IOBluetoothDevice       var/lib/bluetooth/<adapter>/<device>/info
//   IOMedia                 class/block: whole disks and their partitions,
//                           below a device entry that carries the Device and
//                           Protocol Characteristics; a whole disk's or a
//                           partition's Content <- udev's ID_FS_TYPE;
//                           device-mapper volumes (dm-N) below the disk or
//                           partition they are built on (followed through
//                           slaves/), with Mapped Volume and Mapper Name
//                           <- dm/name
//
//   IODeviceTree:/memory    the installed memory devices (SMBIOS type 17) of
//                           sys/firmware/dmi/tables/DMI (readable by root):
//                           slot-names, reg (sizes), dimm-speeds, dimm-types and
//                           the three texts; a text list is left out unless
//                           every module has a value, so that the lists stay
//                           paired by position
#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "linux-host/facilities/proc_sys/host.hpp"
#include "linux-host/facilities/proc_sys/registry.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace linux_host::hardware {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& p) { return read_text_file(p); }

std::string_view trim(std::string_view s) { return pelm_base::text::trim_ascii_whitespace(s); }

// The trimmed first line of a sysfs attribute; none when missing or empty.
std::optional<std::string> attr(const fs::path& p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  std::string_view v = *t;
  v = v.substr(0, v.find('\n'));
  v = trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::int64_t> attr_int(const fs::path& p, int base = 10) {
  auto t = attr(p);
  if (!t) return std::nullopt;
  std::int64_t v = 0;
  const char* b = t->data();
  const char* e = b + t->size();
  if (base == 16 && t->size() > 2 && (*t)[0] == '0' && ((*t)[1] == 'x' || (*t)[1] == 'X')) b += 2;
  auto [ptr, ec] = std::from_chars(b, e, v, base);
  if (ec != std::errc() || ptr != e) return std::nullopt;
  return v;
}

std::vector<fs::path> sorted_children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Orders names such as 1-1.10 after 1-1.2: digit runs compare by value.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9') ++ie;
      while (je < b.size() && b[je] >= '0' && b[je] <= '9') ++je;
      const std::string_view na = std::string_view(a).substr(i, ie - i);
      const std::string_view nb = std::string_view(b).substr(j, je - j);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return (a.size() - i) < (b.size() - j);
}

void add_platform(Registry& reg, const fs::path& root) {
  const fs::path dmi = root / "sys/class/dmi/id";
  std::error_code ec;
  if (!fs::is_directory(dmi, ec)) return;
  Entry& pe = reg.add({"IOPlatformExpertDevice"});
  if (auto uuid = attr(dmi / "product_uuid")) pe.set("IOPlatformUUID", RegValue::string(*uuid));
  if (auto model = attr(dmi / "product_name")) {
    pe.set("model", RegValue::data(*model + std::string(1, '\0')));
  }
  if (auto bios = attr(dmi / "bios_version")) {
    reg.add({"AppleSMC"}).set("smc-version", RegValue::string(*bios));
  }
}

void add_battery(Registry& reg, const fs::path& root) {
  const fs::path base = root / "sys/class/power_supply";
  bool external = false;
  bool have_mains = false;
  std::optional<fs::path> battery;
  for (const auto& p : sorted_children(base)) {
    const auto type = attr(p / "type");
    if (type == "Mains" || type == "USB") {
      have_mains = true;
      if (attr_int(p / "online").value_or(0) == 1) external = true;
    } else if (type == "Battery" && !battery && attr(p / "scope") != "Device") {
      battery = p;
    }
  }
  if (!battery) return;
  const fs::path& b = *battery;
  Entry& e = reg.add({"AppleSmartBattery", "IOPMPowerSource"});
  if (auto v = attr(b / "model_name")) e.set("DeviceName", RegValue::string(*v));
  if (auto v = attr(b / "serial_number")) e.set("Serial", RegValue::string(*v));
  const auto status = attr(b / "status").value_or("");
  const auto voltage_uv = attr_int(b / "voltage_now");
  const std::optional<std::int64_t> voltage_mv =
      voltage_uv ? std::optional<std::int64_t>(*voltage_uv / 1000) : std::nullopt;
  if (voltage_mv) e.set("Voltage", RegValue::number(*voltage_mv));
  std::optional<std::int64_t> amps_ma;
  if (auto c = attr_int(b / "current_now")) {
    amps_ma = *c / 1000;
  } else if (auto pw = attr_int(b / "power_now"); pw && voltage_uv && *voltage_uv > 0) {
    amps_ma = *pw * 1000 / *voltage_uv;
  }
  if (amps_ma) {
    if (status == "Discharging" && *amps_ma > 0) *amps_ma = -*amps_ma;
    e.set("Amperage", RegValue::number(*amps_ma));
  }
  if (auto t = attr_int(b / "temp")) e.set("Temperature", RegValue::number(*t * 10));
  if (auto c = attr_int(b / "cycle_count")) e.set("CycleCount", RegValue::number(*c));
  // Capacities in mAh: charge_* are in uAh; energy_* in uWh become mAh at
  // the present voltage, which the report multiplies back.
  const auto capacity = [&](const char* charge, const char* energy) -> std::optional<std::int64_t> {
    if (auto c = attr_int(b / charge)) return *c / 1000;
    if (auto en = attr_int(b / energy); en && voltage_mv && *voltage_mv > 0) {
      return *en / *voltage_mv;
    }
    return std::nullopt;
  };
  if (auto c = capacity("charge_now", "energy_now")) {
    e.set("AppleRawCurrentCapacity", RegValue::number(*c));
  }
  if (auto c = capacity("charge_full", "energy_full")) {
    e.set("AppleRawMaxCapacity", RegValue::number(*c));
  }
  if (auto c = capacity("charge_full_design", "energy_full_design")) {
    e.set("DesignCapacity", RegValue::number(*c));
  }
  e.set("IsCharging", RegValue::boolean(status == "Charging"));
  if (!have_mains) external = status == "Charging" || status == "Full" || status == "Not charging";
  e.set("ExternalConnected", RegValue::boolean(external));
  e.set("AtCriticalLevel", RegValue::boolean(attr(b / "capacity_level") == "Critical"));
  if (auto present = attr_int(b / "present")) {
    e.set("BatteryInstalled", RegValue::boolean(*present != 0));
  }
}

void add_gpu(Registry& reg, const fs::path& root) {
  for (const auto& p : sorted_children(root / "sys/class/drm")) {
    const std::string name = p.filename().string();
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    Entry& e = reg.add({"IOAccelerator"});
    std::string driver, pci_id;
    if (auto uevent = read_text(p / "device/uevent")) {
      std::string_view rest = *uevent;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (line.rfind("DRIVER=", 0) == 0) driver = std::string(line.substr(7));
        if (line.rfind("PCI_ID=", 0) == 0) pci_id = std::string(line.substr(7));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    std::string model = driver;
    if (!pci_id.empty()) model += (model.empty() ? "" : " ") + pci_id;
    if (!model.empty()) e.set("model", RegValue::data(model));
    if (!driver.empty()) {
      if (auto v = attr(root / "sys/module" / driver / "version")) {
        e.set("IOSourceVersion", RegValue::string(*v));
      }
    }
    return;
  }
}

std::optional<std::int64_t> usb_speed_code(const std::optional<std::string>& mbps) {
  if (!mbps) return std::nullopt;
  if (*mbps == "1.5") return 0;
  if (*mbps == "12") return 1;
  if (*mbps == "480") return 2;
  if (*mbps == "5000") return 3;
  if (*mbps == "10000") return 4;
  if (*mbps == "20000") return 5;
  return 6;
}

void add_usb(Registry& reg, const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& p : sorted_children(root / "sys/bus/usb/devices")) {
    std::string n = p.filename().string();
    if (n.find(':') == std::string::npos) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end(), natural_less);
  std::map<std::string, Entry*> by_name;
  const fs::path dir = root / "sys/bus/usb/devices";
  for (const auto& n : names) {
    const fs::path p = dir / n;
    if (n.rfind("usb", 0) == 0) {
      Entry& hc = reg.add({"IOUSBHostController"});
      reg.mutable_root().attach_usb(hc);
      by_name[n] = &hc;
      continue;
    }
    // B-P.P.P: the parent drops the last ".P", or is the bus's root hub.
    std::string parent_name;
    const std::size_t dot = n.rfind('.');
    if (dot != std::string::npos) {
      parent_name = n.substr(0, dot);
    } else {
      parent_name = "usb" + n.substr(0, n.find('-'));
    }
    const auto parent = by_name.find(parent_name);
    Entry* parent_entry = parent == by_name.end() ? &reg.mutable_root() : parent->second;
    Entry& d = reg.add({"IOUSBHostDevice"}, parent_entry);
    parent_entry->attach_usb(d);
    by_name[n] = &d;
    if (auto v = attr_int(p / "idVendor", 16)) d.set("idVendor", RegValue::number(*v));
    if (auto v = attr_int(p / "idProduct", 16)) d.set("idProduct", RegValue::number(*v));
    if (auto v = attr_int(p / "bcdDevice", 16)) d.set("bcdDevice", RegValue::number(*v));
    if (auto v = attr_int(p / "bDeviceClass", 16)) d.set("bDeviceClass", RegValue::number(*v));
    if (auto v = usb_speed_code(attr(p / "speed"))) d.set("Device Speed", RegValue::number(*v));
    if (auto v = attr(p / "product")) d.set("USB Product Name", RegValue::string(*v));
    if (auto v = attr(p / "manufacturer")) d.set("USB Vendor Name", RegValue::string(*v));
    if (auto v = attr(p / "serial")) d.set("USB Serial Number", RegValue::string(*v));
  }
}

std::optional<std::string> parse_bd_addr(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i * 3, text.data() + i * 3 + 2, v, 16);
    if (ec != std::errc() || ptr != text.data() + i * 3 + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(v));
  }
  return bytes;
}

void add_bluetooth(Registry& reg, const fs::path& root) {
  for (const auto& p : sorted_children(root / "sys/class/bluetooth")) {
    const std::string name = p.filename().string();
    if (name.rfind("hci", 0) != 0 || name.find(':') != std::string::npos) continue;
    Entry& hci = reg.add({"IOBluetoothHCIController"});
    // Built in unless it hangs off a USB port that is marked removable.
    bool built_in = true;
    std::error_code ec;
    const fs::path dev = fs::canonical(p / "device", ec);
    if (!ec) {
      for (fs::path up = dev; up.has_relative_path(); up = up.parent_path()) {
        if (auto removable = attr(up / "removable")) {
          built_in = *removable != "removable";
          break;
        }
        if (up == up.parent_path()) break;
      }
    }
    hci.set("Built-In", RegValue::boolean(built_in));
    bool on = false;
    for (const auto& r : sorted_children(p)) {
      if (r.filename().string().rfind("rfkill", 0) == 0 && attr(r / "state") == "1") on = true;
    }
    hci.set("BluetoothTransportConnected", RegValue::boolean(on));
    break;
  }
  for (const auto& adapter : sorted_children(root / "var/lib/bluetooth")) {
    for (const auto& dev : sorted_children(adapter)) {
      const auto addr = parse_bd_addr(dev.filename().string());
      if (!addr) continue;
      const auto info = read_text(dev / "info");
      if (!info) continue;
      Entry& e = reg.add({"IOBluetoothDevice"});
      e.set("BD_ADDR", RegValue::data(*addr));
      std::string section;
      bool paired = false;
      std::string_view rest = *info;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
          section = std::string(line.substr(1, line.size() - 2));
          if (section == "LinkKey" || section == "LongTermKey") paired = true;
        } else if (section == "General") {
          const std::size_t eq = line.find('=');
          const std::string_view key = line.substr(0, eq);
          const std::string_view value = eq == std::string_view::npos ? "" : line.substr(eq + 1);
          if (key == "Name") e.set("Name", RegValue::string(std::string(value)));
          if (key == "Class") {
            std::int64_t cls = 0;
            std::string_view digits = value;
            if (digits.rfind("0x", 0) == 0) digits.remove_prefix(2);
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cls, 16);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
              e.set("ClassOfDevice", RegValue::number(cls));
            }
          }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      e.set("Paired", RegValue::boolean(paired));
    }
  }
}

std::map<std::string, std::string> udev_properties(const fs::path& root, const fs::path& block) {
  std::map<std::string, std::string> out;
  const auto dev = attr(block / "dev");
  if (!dev) return out;
  const auto text = read_text(root / "run/udev/data" / ("b" + *dev));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.rfind("E:", 0) == 0) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        out[std::string(line.substr(2, eq - 2))] = std::string(line.substr(eq + 1));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void set_media_common(Entry& e, const fs::path& p, const std::string& name) {
  e.set("BSD Name", RegValue::string(name));
  if (auto s = attr_int(p / "size")) e.set("Size", RegValue::number(*s * 512));
  if (auto ro = attr_int(p / "ro")) e.set("Writable", RegValue::boolean(*ro == 0));
}

// The devices a device-mapper volume is built on, followed down through
// stacked volumes (an LVM volume on an encrypted one) to the first disk or
// partition that is not a mapped volume itself.
std::optional<std::string> mapped_base(const fs::path& block_dir, const std::string& name,
                                       int depth = 0) {
  if (depth > 16) return std::nullopt;
  for (const auto& slave : sorted_children(block_dir / name / "slaves")) {
    const std::string under = slave.filename().string();
    std::error_code ec;
    if (!fs::exists(block_dir / under / "dm", ec)) return under;
    if (auto base = mapped_base(block_dir, under, depth + 1)) return base;
  }
  return std::nullopt;
}

void add_storage(Registry& reg, const fs::path& root) {
  const fs::path block_dir = root / "sys/class/block";
  std::map<std::string, Entry*> media;  // disks and partitions by kernel name
  for (const auto& p : sorted_children(block_dir)) {
    const std::string name = p.filename().string();
    std::error_code ec;
    if (fs::exists(p / "partition", ec)) continue;  // listed under its disk
    if (fs::exists(p / "dm", ec)) continue;         // a mapped volume: below its disk
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) {
      continue;
    }
    if (attr_int(p / "size").value_or(0) == 0) continue;
    RegDict device, protocol;
    const fs::path d = p / "device";
    if (auto v = attr(d / "model")) device.insert_or_assign("Product Name", RegValue::string(*v));
    if (auto v = attr(d / "vendor")) device.insert_or_assign("Vendor Name", RegValue::string(*v));
    if (auto v = attr(d / "rev"))
      device.insert_or_assign("Product Revision Level", RegValue::string(*v));
    if (auto v = attr(d / "firmware_rev"))
      device.insert_or_assign("Product Revision Level", RegValue::string(*v));
    if (auto v = attr(d / "serial"))
      device.insert_or_assign("Product Serial Number", RegValue::string(*v));
    const auto udev = udev_properties(root, p);
    if (auto it = udev.find("ID_SERIAL_SHORT");
        it != udev.end() && !device.contains("Product Serial Number")) {
      device.insert_or_assign("Serial Number", RegValue::string(it->second));
    }
    const std::string target = fs::read_symlink(p, ec).string();
    std::string interconnect;
    if (target.find("/nvme") != std::string::npos) {
      interconnect = "PCI-Express";
    } else if (target.find("/usb") != std::string::npos) {
      interconnect = "USB";
    } else if (target.find("/ata") != std::string::npos) {
      interconnect = "SATA";
    } else if (target.find("/virtio") != std::string::npos) {
      interconnect = "Virtual Interface";
    }
    if (!interconnect.empty())
      protocol.insert_or_assign("Physical Interconnect", RegValue::string(interconnect));
    Entry& holder = reg.add({"IOBlockStorageDevice"});
    if (!device.empty()) holder.set("Device Characteristics", RegValue::dictionary(device));
    if (!protocol.empty()) holder.set("Protocol Characteristics", RegValue::dictionary(protocol));
    Entry& disk = reg.add({"IOMedia"}, &holder);
    disk.set("Whole", RegValue::boolean(true));
    set_media_common(disk, p, name);
    media[name] = &disk;
    // A file system on the whole disk, without a partition table.
    if (auto it = udev.find("ID_FS_TYPE"); it != udev.end()) {
      disk.set("Content", RegValue::string(it->second));
    }
    const bool removable = attr_int(p / "removable").value_or(0) != 0;
    disk.set("Removable", RegValue::boolean(removable));
    disk.set("Ejectable", RegValue::boolean(removable));
    std::vector<std::string> parts;
    for (const auto& c : sorted_children(p)) {
      if (fs::exists(c / "partition", ec)) parts.push_back(c.filename().string());
    }
    std::sort(parts.begin(), parts.end(), natural_less);
    for (const auto& part : parts) {
      const fs::path pp = p / part;
      Entry& e = reg.add({"IOMedia"}, &disk);
      e.set("Whole", RegValue::boolean(false));
      set_media_common(e, pp, part);
      media[part] = &e;
      const auto props = udev_properties(root, pp);
      if (auto it = props.find("ID_PART_ENTRY_TYPE"); it != props.end()) {
        e.set("Content Hint", RegValue::string(it->second));
      }
      if (auto it = props.find("ID_FS_TYPE"); it != props.end()) {
        e.set("Content", RegValue::string(it->second));
      }
    }
  }
  // Device-mapper volumes (LVM, encrypted and other mapped volumes) below the
  // disk or partition they are built on, marked as mapped volumes and named
  // as /dev/mapper names them.
  for (const auto& p : sorted_children(block_dir)) {
    const std::string name = p.filename().string();
    std::error_code ec;
    if (!fs::exists(p / "dm", ec) || attr_int(p / "size").value_or(0) == 0) continue;
    const auto base = mapped_base(block_dir, name);
    const auto at = base ? media.find(*base) : media.end();
    if (at == media.end()) continue;
    Entry& e = reg.add({"IOMedia"}, at->second);
    e.set("Whole", RegValue::boolean(false));
    e.set("Mapped Volume", RegValue::boolean(true));
    set_media_common(e, p, name);
    if (auto mapper = attr(p / "dm/name")) e.set("Mapper Name", RegValue::string(*mapper));
    const auto props = udev_properties(root, p);
    if (auto it = props.find("ID_FS_TYPE"); it != props.end()) {
      e.set("Content", RegValue::string(it->second));
    }
  }
}

const char* smbios_memory_type(std::uint8_t t) {
  switch (t) {
    case 0x12:
      return "DDR";
    case 0x13:
      return "DDR2";
    case 0x18:
      return "DDR3";
    case 0x1a:
      return "DDR4";
    case 0x1b:
      return "LPDDR";
    case 0x1c:
      return "LPDDR2";
    case 0x1d:
      return "LPDDR3";
    case 0x1e:
      return "LPDDR4";
    case 0x22:
      return "DDR5";
    case 0x23:
      return "LPDDR5";
    default:
      return nullptr;
  }
}

void add_memory(Registry& reg, const fs::path& root) {
  const auto table = read_text(root / "sys/firmware/dmi/tables/DMI");
  if (!table) return;
  struct Module {
    std::string slot, type, maker, serial, part;
    std::uint64_t size = 0;
    std::uint32_t speed = 0;
  };
  std::vector<Module> modules;
  const std::string_view t = *table;
  std::size_t at = 0;
  while (at + 4 <= t.size()) {
    const auto type = static_cast<std::uint8_t>(t[at]);
    const auto length = static_cast<std::uint8_t>(t[at + 1]);
    if (length < 4 || at + length > t.size()) break;
    // The strings follow the formatted area, ended by two NUL bytes.
    std::vector<std::string_view> strings;
    std::size_t s = at + length;
    while (s < t.size() && t[s] != '\0') {
      const std::size_t end = t.find('\0', s);
      if (end == std::string_view::npos) return;
      strings.push_back(t.substr(s, end - s));
      s = end + 1;
    }
    const std::size_t next = strings.empty() ? s + 2 : s + 1;
    const auto byte = [&](std::size_t off) -> std::uint32_t {
      return off < length ? static_cast<std::uint8_t>(t[at + off]) : 0;
    };
    const auto word = [&](std::size_t off) { return byte(off) | (byte(off + 1) << 8); };
    const auto text = [&](std::size_t off) -> std::string {
      const std::uint32_t i = byte(off);
      if (i == 0 || i > strings.size()) return {};
      return std::string(trim(strings[i - 1]));
    };
    if (type == 127) break;
    if (type == 17 && length >= 0x15) {
      Module m;
      const std::uint32_t size = word(0x0c);
      if (size == 0x7fff && length >= 0x20) {
        m.size = std::uint64_t(word(0x1c) | (word(0x1e) << 16)) << 20;
      } else if (size != 0 && size != 0xffff) {
        m.size = (size & 0x8000) ? std::uint64_t(size & 0x7fff) << 10 : std::uint64_t(size) << 20;
      }
      if (m.size != 0) {
        m.slot = text(0x10);
        if (const char* name = smbios_memory_type(static_cast<std::uint8_t>(byte(0x12)))) {
          m.type = name;
        }
        m.speed = word(0x15);
        m.maker = text(0x17);
        m.serial = text(0x18);
        m.part = text(0x1a);
        if (!m.slot.empty()) modules.push_back(std::move(m));
      }
    }
    at = next;
  }
  if (modules.empty()) return;
  const auto joined = [&](std::string Module::*field) -> std::optional<std::string> {
    std::string out;
    for (const auto& m : modules) {
      if ((m.*field).empty()) return std::nullopt;
      out += m.*field;
      out.push_back('\0');
    }
    return out;
  };
  Entry& mem = reg.add({"IODTMemory"});
  mem.set("slot-names", RegValue::data(*joined(&Module::slot)));
  std::string sizes, speeds;
  for (const auto& m : modules) {
    for (int b = 0; b < 8; ++b) sizes.push_back('\0');
    for (int b = 7; b >= 0; --b) sizes.push_back(static_cast<char>(m.size >> (8 * b)));
    for (int b = 0; b < 4; ++b) speeds.push_back(static_cast<char>(m.speed >> (8 * b)));
  }
  mem.set("reg", RegValue::data(sizes));
  mem.set("dimm-speeds", RegValue::data(speeds));
  if (auto v = joined(&Module::type)) mem.set("dimm-types", RegValue::data(*v));
  if (auto v = joined(&Module::maker)) mem.set("dimm-manufacturer", RegValue::data(*v));
  if (auto v = joined(&Module::serial)) mem.set("dimm-serial-number", RegValue::data(*v));
  if (auto v = joined(&Module::part)) mem.set("dimm-part-number", RegValue::data(*v));
  reg.set_path("IODeviceTree:/memory", mem);
}

}  // namespace

Registry read_linux_registry(const fs::path& root) {
  Registry reg;
  add_platform(reg, root);
  add_memory(reg, root);
  add_battery(reg, root);
  add_gpu(reg, root);
  add_usb(reg, root);
  add_bluetooth(reg, root);
  add_storage(reg, root);
  return reg;
}

}  // namespace linux_host::hardware
