// The devices report: the USB tree, audio devices, Bluetooth devices and
// the Bluetooth controller.
#include <cstdio>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::reports::types::devices {

namespace {

std::optional<std::uint32_t> usb_speed(std::int64_t code) {
  switch (code) {
    case 0:
      return 2;
    case 1:
      return 12;
    case 2:
      return 480;
    case 3:
      return 5000;
    case 4:
      return 10000;
    case 5:
      return 20000;
    default:
      return 0;
  }
}

const char* usb_class(std::uint8_t code) {
  switch (code) {
    case 0:
      return "Per-Interface";
    case 1:
      return "Audio";
    case 2:
      return "Communications";
    case 3:
      return "HID";
    case 5:
      return "Physical";
    case 6:
      return "Image";
    case 7:
      return "Printer";
    case 8:
      return "Mass Storage";
    case 9:
      return "Hub";
    case 10:
      return "CDC Data";
    case 11:
      return "Smart Card";
    case 13:
      return "Content Security";
    case 14:
      return "Video";
    case 15:
      return "Personal Healthcare";
    case 16:
      return "Audio/Video";
    case 220:
      return "Diagnostic";
    case 224:
      return "Wireless";
    case 239:
      return "Miscellaneous";
    case 254:
      return "Application Specific";
    case 255:
      return "Vendor Specific";
    default:
      return "Unknown";
  }
}

const char* audio_transport(std::uint32_t code) {
  using hw::four_cc;
  if (code == four_cc("1394")) return "FireWire";
  if (code == four_cc("blea")) return "Bluetooth LE";
  if (code == four_cc("bltn")) return "Built-in";
  if (code == four_cc("blue")) return "Bluetooth";
  if (code == four_cc("dprt")) return "DisplayPort";
  if (code == four_cc("eavb")) return "AVB";
  if (code == four_cc("hdmi")) return "HDMI";
  if (code == four_cc("thun")) return "Thunderbolt";
  if (code == four_cc("usb ")) return "USB";
  return "Unknown";
}

const char* bluetooth_class(std::int64_t class_of_device) {
  switch ((class_of_device >> 8) & 0x1f) {
    case 1:
      return "Computer";
    case 2:
      return "Phone";
    case 3:
      return "Network Access Point";
    case 4:
      return "Audio/Video";
    case 5:
      return "Peripheral";
    case 6:
      return "Imaging";
    case 7:
      return "Wearable";
    case 8:
      return "Toy";
    case 9:
      return "Health";
    default:
      return "Unknown";
  }
}

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

void collect_usb(const hw::Entry& entry, std::vector<UsbDevice>& into) {
  for (const hw::Entry* child : entry.usb_children()) {
    if (child->property("idVendor") == nullptr) {
      // A controller: its devices stand at this level, in place.
      collect_usb(*child, into);
      continue;
    }
    const hw::Entry& e = *child;
    UsbDevice d;
    d.name = iokit::cf_string(e.property("USB Product Name"));
    if (!d.name) d.name = iokit::cf_string(e.property("kUSBProductString"));
    d.manufacturer = iokit::cf_string(e.property("USB Vendor Name"));
    d.serial = iokit::cf_string(e.property("USB Serial Number"));
    if (!d.serial) d.serial = iokit::cf_string(e.property("kUSBSerialNumberString"));
    if (auto v = iokit::cf_number(e.property("idVendor"))) d.vendor_id = std::uint16_t(*v);
    if (auto v = iokit::cf_number(e.property("idProduct"))) d.product_id = std::uint16_t(*v);
    if (auto v = iokit::cf_number(e.property("bcdDevice"))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x.%02x", unsigned(*v >> 8 & 0xff), unsigned(*v & 0xff));
      d.version = buf;
    }
    if (auto v = iokit::cf_number(e.property("Device Speed"))) d.speed_mbps = usb_speed(*v);
    if (auto v = iokit::cf_number(e.property("bDeviceClass"))) {
      d.device_class = usb_class(static_cast<std::uint8_t>(*v));
    }
    collect_usb(e, d.children);
    std::string key;
    if (d.vendor_id && d.product_id) {
      key = "usb:" + hex4(*d.vendor_id) + ":" + hex4(*d.product_id);
      if (d.serial) key += ":" + *d.serial;
    } else {
      key = d.name.value_or("usb");
    }
    d.uid = util::uid_hash(key);
    into.push_back(std::move(d));
  }
}

std::vector<AudioDevice> collect_audio(const hw::AudioFacts& facts) {
  std::vector<AudioDevice> out;
  if (!facts.list_ok) return out;
  using hw::four_cc;
  const auto channels = [](const std::optional<std::vector<std::uint32_t>>& buffers) {
    std::optional<std::uint32_t> n;
    if (!buffers) return n;
    std::uint32_t sum = 0;
    for (std::uint32_t c : *buffers) sum += c;
    return std::optional<std::uint32_t>(sum);
  };
  for (const auto& d : facts.devices) {
    if (!d.transport) continue;
    const std::uint32_t t = *d.transport;
    if (t == four_cc("airp") || t == four_cc("ccwd") || t == four_cc("ccwl") ||
        t == four_cc("grup") || t == four_cc("virt")) {
      continue;
    }
    AudioDevice a;
    a.name = d.name;
    a.manufacturer = d.manufacturer;
    a.transport = audio_transport(t);
    a.input_channels = channels(d.input_buffers);
    a.output_channels = channels(d.output_buffers);
    a.is_default_input = facts.default_input != 0 && d.id == facts.default_input;
    a.is_default_output = facts.default_output != 0 && d.id == facts.default_output;
    a.uid = util::uid_hash("macos-audio:" + (d.name ? *d.name : "audio:" + std::to_string(d.id)));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<BluetoothDevice> collect_bluetooth(const hw::Registry& reg) {
  std::vector<BluetoothDevice> out;
  auto entries = iokit::matching_services(reg, "IOBluetoothDevice");
  if (!entries) return out;
  for (const hw::Entry* e : *entries) {
    BluetoothDevice b;
    b.address = iokit::registry_mac_address(*e, "BD_ADDR");
    if (!b.address) b.address = iokit::registry_mac_address(*e, "BTAddress");
    if (!b.address) continue;
    const auto tty = iokit::cf_string(e->property("BTTTYName"));
    if (tty == "Bluetooth-Incoming-Port") continue;
    b.name = tty ? tty : iokit::cf_string(e->property("Name"));
    b.manufacturer = iokit::cf_string(e->property("Manufacturer"));
    if (auto cod = iokit::cf_number(e->property("ClassOfDevice")); cod && *cod >= 1) {
      b.device_class = bluetooth_class(*cod);
    } else {
      b.device_class = iokit::cf_string(e->property("DeviceType"));
    }
    b.is_connected = iokit::cf_bool(e->property("Connected")).value_or(false);
    b.is_paired = iokit::cf_bool(e->property("Paired")).value_or(false);
    b.uid = util::uid_hash("macos-bt:" + *b.address);
    out.push_back(std::move(b));
  }
  return out;
}

// The text of a PCI "name": data cut at its first NUL, or a string.
std::optional<std::string> pci_name(const hw::RegValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == hw::RegValue::Type::String) return v->bytes();
  if (v->type() != hw::RegValue::Type::Data) return std::nullopt;
  std::string_view b = v->bytes();
  return std::string(b.substr(0, b.find('\0')));
}

std::optional<std::string> chipset_of(const hw::RegValue* compatible) {
  if (compatible == nullptr || compatible->type() != hw::RegValue::Type::Data) return std::nullopt;
  std::string_view rest = compatible->bytes();
  while (true) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) {
      if (!pelm_base::text::is_valid_utf8(piece)) return std::nullopt;
      const std::size_t comma = piece.rfind(',');
      const std::string_view part = pelm_base::text::trim_unicode_whitespace(
          comma == std::string_view::npos ? piece : piece.substr(comma + 1));
      bool digit = false, alnum = true;
      for (char c : part) {
        const bool d = c >= '0' && c <= '9';
        const bool a = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        digit = digit || d;
        alnum = alnum && (d || a);
      }
      if (part.size() > 3 && digit && alnum) {
        std::string up(part);
        for (char& c : up) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return up;
      }
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

std::optional<BluetoothController> collect_controller(const hw::Registry& reg) {
  bool built_in = false, link = false;
  const auto hci = iokit::matching_service(reg, "IOBluetoothHCIController");
  if (hci) {
    built_in = iokit::cf_bool((*hci)->property("Built-In")).value_or(false);
    link = iokit::cf_bool((*hci)->property("BluetoothTransportConnected")).value_or(false);
  }
  const hw::Entry* pci = nullptr;
  if (auto list = iokit::matching_services(reg, "IOPCIDevice")) {
    for (const hw::Entry* e : *list) {
      const auto name = pci_name(e->property("name"));
      if (!name || !pelm_base::text::is_valid_utf8(*name)) continue;
      if (name->size() >= 9 && name->rfind("bluetooth", 0) == 0) {
        pci = e;
        break;
      }
    }
  }
  if (!hci && pci == nullptr) return std::nullopt;
  BluetoothController c;
  c.built_in = built_in;
  c.state = link ? "On" : "Off";
  if (pci != nullptr) {
    c.transport = "PCIe";
    if (const auto* vid = pci->property("vendor-id");
        vid != nullptr && vid->type() == hw::RegValue::Type::Data && vid->bytes().size() >= 2) {
      c.vendor_id = static_cast<std::uint16_t>(std::uint8_t(vid->bytes()[0]) |
                                               (std::uint8_t(vid->bytes()[1]) << 8));
    }
    c.chipset = chipset_of(pci->property("compatible"));
  }
  c.uid =
      util::uid_hash("macos-bt-controller:" + (c.chipset        ? *c.chipset
                                               : pci != nullptr ? std::string("PCIe")
                                                                : std::string("bt-controller")));
  return c;
}

json::Value usb_json(const UsbDevice& d) {
  ObjectWriter w;
  w.put("uid", d.uid)
      .opt("name", d.name)
      .opt("manufacturer", d.manufacturer)
      .opt("serial", d.serial)
      .opt("vendor_id", d.vendor_id)
      .opt("product_id", d.product_id)
      .opt("version", d.version)
      .opt("speed_mbps", d.speed_mbps)
      .opt("device_class", d.device_class);
  if (!d.children.empty()) {
    json::Array kids;
    for (const auto& c : d.children) kids.push_back(usb_json(c));
    w.put("children", json::Value(std::move(kids)));
  }
  return std::move(w).done();
}

}  // namespace

std::expected<DevicesReport, ReportError> DevicesReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<DevicesReport, ReportError> DevicesReport::collect_from(const Host& host) {
  const hw::Registry reg = host.registry();
  const hw::Entry* root = reg.root();
  if (root == nullptr)
    return std::unexpected(ReportError::platform("IORegistryGetRootEntry failed"));
  DevicesReport r;
  collect_usb(*root, r.usb);
  r.audio = collect_audio(host.audio());
  r.bluetooth = collect_bluetooth(reg);
  r.bluetooth_controller = collect_controller(reg);
  return r;
}

JsonResult DevicesReport::to_json() const {
  json::Array usb_list, audio_list, bt_list;
  for (const auto& d : usb) usb_list.push_back(usb_json(d));
  for (const auto& a : audio) {
    ObjectWriter w;
    w.put("uid", a.uid)
        .opt("name", a.name)
        .opt("manufacturer", a.manufacturer)
        .opt("transport", a.transport)
        .opt("input_channels", a.input_channels)
        .opt("output_channels", a.output_channels)
        .put("is_default_input", a.is_default_input)
        .put("is_default_output", a.is_default_output);
    audio_list.push_back(std::move(w).done());
  }
  for (const auto& b : bluetooth) {
    ObjectWriter w;
    w.put("uid", b.uid)
        .opt("name", b.name)
        .opt("address", b.address)
        .opt("manufacturer", b.manufacturer)
        .opt("device_class", b.device_class)
        .put("is_connected", b.is_connected)
        .put("is_paired", b.is_paired);
    bt_list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("usb", json::Value(std::move(usb_list)))
      .put("audio", json::Value(std::move(audio_list)))
      .put("bluetooth", json::Value(std::move(bt_list)));
  if (bluetooth_controller) {
    const auto& c = *bluetooth_controller;
    ObjectWriter cw;
    cw.put("uid", c.uid)
        .opt("address", c.address)
        .opt("state", c.state)
        .opt("chipset", c.chipset)
        .opt("firmware_version", c.firmware_version)
        .opt("vendor_id", c.vendor_id)
        .opt("product_id", c.product_id)
        .opt("transport", c.transport)
        .put("built_in", c.built_in);
    w.put("bluetooth_controller", std::move(cw).done());
  }
  return std::move(w).done();
}

}  // namespace pelm_rmm::reports::types::devices
