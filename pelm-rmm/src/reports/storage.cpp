// The storage report (whole disks, their partitions and the volumes mounted
// from them, and the mapped volumes on them) and the firewall report, which
// this platform does not have.
#include <limits>
#include <map>
#include <unordered_map>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::reports {

namespace types::storage {

namespace {

struct MountInfo {
  std::string device;
  std::string mount_point;
  std::string fstype;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool read_only = false;
  bool journaled = false;
};

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// Mounts by the kernel's device name; /dev/mapper/NAME is the mapped volume
// of that name (`mapped`: mapper name to kernel name).
std::unordered_map<std::string, MountInfo> mount_map(
    const Host& host, const std::unordered_map<std::string, std::string>& mapped) {
  std::unordered_map<std::string, MountInfo> map;
  const auto records = host.mounts();
  if (!records) return map;
  for (const auto& rec : *records) {
    const std::string from = pelm_base::text::to_utf8_lossy(rec.from);
    if (from.size() <= 4 || from.rfind("/dev/", 0) != 0) continue;
    MountInfo m;
    m.device = from.substr(5);
    if (m.device.rfind("mapper/", 0) == 0) {
      if (auto it = mapped.find(m.device.substr(7)); it != mapped.end()) m.device = it->second;
    }
    m.mount_point = pelm_base::text::to_utf8_lossy(rec.on);
    m.fstype = pelm_base::text::to_utf8_lossy(rec.fstype);
    m.total = times(rec.bsize, rec.blocks);
    m.free = times(rec.bsize, rec.bavail);
    m.read_only = (rec.flags & hw::kMountReadOnly) != 0;
    m.journaled = (rec.flags & hw::kMountJournaled) != 0;
    // A device mounted more than once (its file system's root bound
    // elsewhere, say) keeps its mount at "/": that one is the startup
    // volume. Otherwise the later mount stands.
    auto [it, inserted] = map.try_emplace(m.device);
    if (!inserted && it->second.mount_point == "/") continue;
    it->second = std::move(m);
  }
  return map;
}

std::optional<std::uint64_t> size_of(const hw::Entry& e) {
  const auto n = iokit::cf_number(e.property("Size"));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// The whole disk a partition belongs to: "diskN" of diskNsM (and of
// diskNsMsK); for other names the nearest whole medium above it.
std::optional<std::string> parent_disk(const hw::Entry& e, const std::string& bsd) {
  if (bsd.rfind("disk", 0) == 0) {
    const std::size_t s = bsd.find('s', 4);
    if (s == std::string::npos) return std::nullopt;
    return bsd.substr(0, s);
  }
  for (const hw::Entry* up = e.parent(); up != nullptr; up = up->parent()) {
    if (up->conforms_to("IOMedia") && iokit::cf_bool(up->property("Whole")).value_or(false)) {
      return iokit::cf_string(up->property("BSD Name"));
    }
  }
  return std::nullopt;
}

LogicalDisk logical_disk(const MountInfo& m) {
  LogicalDisk l;
  l.uid = util::uid_hash("macos-volume:" + m.device);
  l.bsd_name = m.device;
  l.filesystem = m.fstype;
  const std::size_t slash = m.mount_point.rfind('/');
  const std::string label =
      slash == std::string::npos ? m.mount_point : m.mount_point.substr(slash + 1);
  if (!label.empty()) l.label = label;
  l.space_total_bytes = m.total;
  l.space_free_bytes = m.free;
  l.journaling_supported = m.fstype == "apfs" || m.fstype == "hfs";
  l.is_journaling = m.journaled || m.fstype == "apfs";
  l.is_read_only = m.read_only;
  l.preserves_case = true;
  l.is_startup = m.mount_point == "/";
  return l;
}

}  // namespace

std::expected<StorageReport, ReportError> StorageReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<StorageReport, ReportError> StorageReport::collect_from(const Host& host) {
  const hw::Registry reg = host.registry();
  auto media = iokit::matching_services(reg, "IOMedia");
  if (!media) return std::unexpected(media.error());
  std::vector<const hw::Entry*> wholes;
  std::map<std::string, std::vector<const hw::Entry*>> partitions;
  // Mapped volumes (LVM, encrypted) by the disk or partition they are on.
  std::map<std::string, std::vector<std::string>> volumes_on;
  std::unordered_map<std::string, std::string> mapped;
  for (const hw::Entry* e : *media) {
    const bool whole = iokit::cf_bool(e->property("Whole")).value_or(false);
    const auto bsd = iokit::cf_string(e->property("BSD Name"));
    if (!bsd || bsd->empty()) continue;
    if (whole) {
      wholes.push_back(e);
      continue;
    }
    if (iokit::cf_bool(e->property("Mapped Volume")).value_or(false)) {
      const hw::Entry* up = e->parent();
      const auto on = up != nullptr ? iokit::cf_string(up->property("BSD Name")) : std::nullopt;
      if (on) volumes_on[*on].push_back(*bsd);
      if (auto name = iokit::cf_string(e->property("Mapper Name"))) mapped[*name] = *bsd;
      continue;
    }
    if (auto parent = parent_disk(*e, *bsd)) partitions[*parent].push_back(e);
  }
  const auto mounts = mount_map(host, mapped);
  // The volumes mounted from a disk or partition itself and from the mapped
  // volumes on it.
  const auto logical_disks_of = [&](const std::string& name) {
    std::vector<LogicalDisk> out;
    if (auto m = mounts.find(name); m != mounts.end()) out.push_back(logical_disk(m->second));
    if (auto v = volumes_on.find(name); v != volumes_on.end()) {
      for (const auto& volume : v->second) {
        if (auto m = mounts.find(volume); m != mounts.end()) out.push_back(logical_disk(m->second));
      }
    }
    return out;
  };
  StorageReport r;
  for (const hw::Entry* e : wholes) {
    PhysicalDisk d;
    const std::string bsd = iokit::cf_string(e->property("BSD Name")).value_or("");
    d.size_bytes = size_of(*e);
    d.is_removable = iokit::cf_bool(e->property("Removable")).value_or(false);
    d.is_detachable = iokit::cf_bool(e->property("Ejectable")).value_or(false);
    const hw::RegValue* device = hw::Registry::search_upward(*e, "Device Characteristics");
    const hw::RegValue* protocol = hw::Registry::search_upward(*e, "Protocol Characteristics");
    d.model = iokit::dict_string(device, "Product Name");
    d.serial = iokit::dict_string(device, "Product Serial Number");
    if (!d.serial) d.serial = iokit::dict_string(device, "Serial Number");
    d.revision = iokit::dict_string(device, "Product Revision Level");
    d.interface = iokit::dict_string(protocol, "Physical Interconnect");
    if (auto it = partitions.find(bsd); it != partitions.end()) {
      for (const hw::Entry* pe : it->second) {
        Partition p;
        const std::string name = iokit::cf_string(pe->property("BSD Name")).value_or("");
        p.uid = util::uid_hash("macos-partition:" + name);
        p.name = iokit::cf_string(pe->property("Content Hint"));
        p.partition_type = iokit::cf_string(pe->property("Content"));
        p.size_bytes = size_of(*pe);
        p.is_bootable = name == "disk0s1";
        p.is_read_only = iokit::cf_bool(pe->property("Writable")) == std::optional<bool>(false);
        p.logical_disks = logical_disks_of(name);
        d.partitions.push_back(std::move(p));
      }
    } else if (auto held = logical_disks_of(bsd); !held.empty()) {
      // A disk without a partition table that holds a file system or mapped
      // volumes itself: one partition that is the whole medium.
      Partition p;
      p.uid = util::uid_hash("macos-partition:" + bsd);
      p.partition_type = iokit::cf_string(e->property("Content"));
      p.size_bytes = d.size_bytes;
      p.is_read_only = iokit::cf_bool(e->property("Writable")) == std::optional<bool>(false);
      p.logical_disks = std::move(held);
      d.partitions.push_back(std::move(p));
    }
    d.uid = util::uid_hash("macos-disk:" + bsd);
    r.disks.push_back(std::move(d));
  }
  return r;
}

JsonResult StorageReport::to_json() const {
  json::Array list;
  for (const auto& d : disks) {
    json::Array parts;
    for (const auto& p : d.partitions) {
      json::Array volumes;
      for (const auto& l : p.logical_disks) {
        ObjectWriter w;
        w.put("uid", l.uid)
            .opt("bsd_name", l.bsd_name)
            .opt("filesystem", l.filesystem)
            .opt("label", l.label)
            .opt("space_total_bytes", l.space_total_bytes)
            .opt("space_free_bytes", l.space_free_bytes)
            .opt("journaling_supported", l.journaling_supported)
            .opt("is_journaling", l.is_journaling)
            .put("is_read_only", l.is_read_only)
            .opt("preserves_case", l.preserves_case)
            .put("is_startup", l.is_startup)
            .put("auto_backup_enabled", l.auto_backup_enabled);
        volumes.push_back(std::move(w).done());
      }
      ObjectWriter w;
      w.put("uid", p.uid)
          .opt("name", p.name)
          .opt("partition_type", p.partition_type)
          .opt("size_bytes", p.size_bytes)
          .put("is_primary", p.is_primary)
          .put("is_bootable", p.is_bootable)
          .put("is_read_only", p.is_read_only)
          .put("logical_disks", json::Value(std::move(volumes)));
      parts.push_back(std::move(w).done());
    }
    ObjectWriter w;
    w.put("uid", d.uid)
        .opt("model", d.model)
        .opt("serial", d.serial)
        .opt("interface", d.interface)
        .opt("revision", d.revision)
        .opt("size_bytes", d.size_bytes)
        .put("is_removable", d.is_removable)
        .put("is_detachable", d.is_detachable)
        .put("smart_capable", d.smart_capable)
        .list("smart_failed_attributes", d.smart_failed_attributes)
        .put("partitions", json::Value(std::move(parts)));
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("disks", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace types::storage

namespace types::firewall {

std::expected<FirewallReport, ReportError> FirewallReport::collect_blocking() {
  return std::unexpected(ReportError::unsupported());
}

JsonResult FirewallReport::to_json() const {
  ObjectWriter w;
  w.put("uid", uid)
      .opt("enabled", enabled)
      .opt("enabled_private", enabled_private)
      .opt("enabled_public", enabled_public)
      .opt("enabled_domain", enabled_domain);
  return std::move(w).done();
}

}  // namespace types::firewall

}  // namespace pelm_rmm::reports
