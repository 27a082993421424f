#include "pelm-rmm/src/reports/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_rmm::reports {

namespace {

std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const hw::Host>& installed_host() {
  static std::shared_ptr<const hw::Host> h;
  return h;
}

std::optional<ReportError> nul_in(std::string_view name) {
  const std::size_t at = name.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return ReportError::platform("nul byte found in provided data at position: " +
                               std::to_string(at));
}

}  // namespace

std::shared_ptr<const hw::Host> current_host() {
  {
    std::lock_guard lock(host_mutex());
    if (installed_host()) return installed_host();
  }
  static const auto machine = std::make_shared<const hw::LinuxHost>("/");
  return machine;
}

#ifdef PELM_TEST_HOOKS
void set_host_for_tests(std::shared_ptr<const hw::Host> host) {
  std::lock_guard lock(host_mutex());
  installed_host() = std::move(host);
}
#endif

namespace iokit {

std::expected<const hw::Entry*, ReportError> matching_service(const hw::Registry& reg,
                                                              std::string_view class_name) {
  if (auto e = nul_in(class_name)) return std::unexpected(*e);
  const hw::Entry* entry = reg.first_matching(class_name);
  if (entry == nullptr) {
    return std::unexpected(
        ReportError::platform("no IOService matches " + std::string(class_name)));
  }
  return entry;
}

std::expected<std::vector<const hw::Entry*>, ReportError> matching_services(
    const hw::Registry& reg, std::string_view class_name) {
  if (auto e = nul_in(class_name)) return std::unexpected(*e);
  if (auto status = reg.matching_failure()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", *status);
    return std::unexpected(
        ReportError::platform(std::string("IOServiceGetMatchingServices failed: 0x") + hex));
  }
  return reg.matching(class_name);
}

const hw::RegValue* property(const hw::Entry& entry, std::string_view key) {
  return entry.property(key);
}

std::optional<std::string> cf_string(const hw::RegValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == hw::RegValue::Type::String) return v->bytes();
  if (v->type() == hw::RegValue::Type::Data) {
    std::string_view bytes = v->bytes();
    bytes = bytes.substr(0, bytes.find('\0'));
    if (!pelm_base::text::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  return std::nullopt;
}

std::optional<bool> cf_bool(const hw::RegValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == hw::RegValue::Type::Boolean) return v->boolean();
  if (v->type() == hw::RegValue::Type::Number) return v->number() != 0;
  return std::nullopt;
}

std::optional<std::int64_t> cf_number(const hw::RegValue* v) {
  if (v == nullptr || v->type() != hw::RegValue::Type::Number) return std::nullopt;
  return v->number();
}

std::optional<std::string> data_property(const hw::Entry& entry, std::string_view key) {
  const hw::RegValue* v = entry.property(key);
  if (v == nullptr || v->type() != hw::RegValue::Type::Data) return std::nullopt;
  return v->bytes();
}

std::optional<std::vector<std::string>> string_list_property(const hw::Entry& entry,
                                                             std::string_view key) {
  auto bytes = data_property(entry, key);
  if (!bytes) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *bytes;
  while (true) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (!piece.empty() && pelm_base::text::is_valid_utf8(piece)) out.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::optional<std::string> dict_string(const hw::RegValue* dict, std::string_view key) {
  if (dict == nullptr || dict->type() != hw::RegValue::Type::Dictionary) return std::nullopt;
  const auto& d = dict->dict();
  const auto it = d.find(key);
  if (it == d.end() || it->second.type() != hw::RegValue::Type::String) return std::nullopt;
  return it->second.bytes();
}

std::optional<std::string> registry_mac_address(const hw::Entry& entry, std::string_view key) {
  const hw::RegValue* v = entry.property(key);
  if (v == nullptr || v->type() != hw::RegValue::Type::Data || v->bytes().size() != 6) {
    return std::nullopt;
  }
  std::string out;
  char part[4];
  for (std::size_t i = 0; i < 6; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : ":%02X",
                  static_cast<unsigned>(static_cast<std::uint8_t>(v->bytes()[i])));
    out += part;
  }
  return out;
}

}  // namespace iokit

std::expected<void, ReportError> sysctl_by_name(const hw::SysctlTable& t, std::string_view name,
                                                void* buffer, std::size_t* length) {
  if (auto e = nul_in(name)) return std::unexpected(*e);
  if (const int err = t.by_name(name, buffer, length); err != 0) {
    return std::unexpected(ReportError::platform("sysctlbyname(" + std::string(name) +
                                                 "): " + pelm_base::error::os_error_text(err)));
  }
  return {};
}

ObjectWriter& ObjectWriter::list(std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return *this;
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return put(key, json::Value(std::move(a)));
}

json::Value ObjectWriter::done() && {
  auto& m = o_.members();
  std::stable_sort(m.begin(), m.end(), [](const json::Member& a, const json::Member& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
  return json::Value(std::move(o_));
}

std::optional<std::string> utc_seconds_text(std::int64_t seconds) {
  using namespace std::chrono;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // The civil calendar this writer handles: years -9999 to 9999.
  if (days < -4371588 || days > 2932896) return std::nullopt;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(ymd.year());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02dZ", y < 0 ? "-" : "",
                y < 0 ? -y : y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return std::string(buf);
}

}  // namespace pelm_rmm::reports
