// Stand-in for the hardware registry that the report collectors walk: typed
// entries with a class chain, properties, a parent in the service plane and
// children in the USB plane, a few device-tree paths, and the failures the
// real registry can answer with.
//
//   Registry reg;
//   Entry& batt = reg.add({"AppleSmartBattery", "IOPMPowerSource"});
//   batt.set("Voltage", RegValue::number(12000));
//   const Entry* e = reg.first_matching("IOPMPowerSource");   // batt
//
// `read_linux_registry(root)` fills one from /sys under `root` (see
// registry_linux.cpp for the mapping); tests either lay out a fake /sys or
// build a registry by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linux_host::hardware {

class RegValue;
using RegDict = std::map<std::string, RegValue, std::less<>>;

// One typed property value: a string, a byte block, a signed 64-bit number, a
// boolean or a dictionary.
class RegValue {
 public:
  enum class Type : std::uint8_t { String, Data, Number, Boolean, Dictionary };

  static RegValue string(std::string text) { return RegValue(Type::String, std::move(text)); }
  static RegValue data(std::string bytes) { return RegValue(Type::Data, std::move(bytes)); }
  static RegValue number(std::int64_t n) {
    RegValue v(Type::Number, {});
    v.number_ = n;
    return v;
  }
  static RegValue boolean(bool b) {
    RegValue v(Type::Boolean, {});
    v.number_ = b ? 1 : 0;
    return v;
  }
  static RegValue dictionary(RegDict dict) {
    RegValue v(Type::Dictionary, {});
    v.dict_ = std::make_shared<const RegDict>(std::move(dict));
    return v;
  }

  Type type() const { return type_; }
  // The text of a String, the bytes of a Data.
  const std::string& bytes() const { return bytes_; }
  std::int64_t number() const { return number_; }
  bool boolean() const { return number_ != 0; }
  // The members of a Dictionary (empty for any other type).
  const RegDict& dict() const;

 private:
  RegValue(Type t, std::string b) : type_(t), bytes_(std::move(b)) {}
  Type type_;
  std::string bytes_;
  std::int64_t number_ = 0;
  std::shared_ptr<const RegDict> dict_;
};

class Entry {
 public:
  Entry(std::vector<std::string> classes, Entry* parent)
      : classes_(std::move(classes)), parent_(parent) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Whether the entry is of class `name` or derives from it.
  bool conforms_to(std::string_view name) const;
  const RegValue* property(std::string_view key) const;
  Entry& set(std::string key, RegValue value);

  // The parent in the service plane (none for the root).
  const Entry* parent() const { return parent_; }
  // The children in the USB plane, in attachment order.
  const std::vector<const Entry*>& usb_children() const { return usb_children_; }
  void attach_usb(const Entry& child) { usb_children_.push_back(&child); }

 private:
  std::vector<std::string> classes_;
  RegDict properties_;
  Entry* parent_;
  std::vector<const Entry*> usb_children_;
};

class Registry {
 public:
  Registry();
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // The root entry, or none when the registry has no root (a failure the
  // collectors must answer).
  const Entry* root() const { return has_root_ ? entries_.front().get() : nullptr; }
  Entry& mutable_root() { return *entries_.front(); }
  void remove_root() { has_root_ = false; }

  // A new entry whose service-plane parent is `parent` (the root when null).
  Entry& add(std::vector<std::string> classes, Entry* parent = nullptr);
  // Makes `entry` reachable at a device-tree path such as "IODeviceTree:/memory".
  void set_path(std::string path, const Entry& entry) { paths_[std::move(path)] = &entry; }

  // Every entry of class `name`, in registration order; a set failure status
  // makes every such lookup fail with it.
  std::vector<const Entry*> matching(std::string_view name) const;
  const Entry* first_matching(std::string_view name) const;
  const Entry* from_path(std::string_view path) const;
  std::optional<std::uint32_t> matching_failure() const { return matching_failure_; }
  void fail_matching(std::uint32_t status) { matching_failure_ = status; }

  // `key` on `entry` or the nearest of its service-plane ancestors.
  static const RegValue* search_upward(const Entry& entry, std::string_view key);

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<std::string, const Entry*, std::less<>> paths_;
  bool has_root_ = true;
  std::optional<std::uint32_t> matching_failure_;
};

// The registry of the machine whose /sys, /proc and /etc lie under `root`.
Registry read_linux_registry(const std::filesystem::path& root);

}  // namespace linux_host::hardware
