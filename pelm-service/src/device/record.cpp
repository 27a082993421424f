#include "pelm-service/src/device/record.hpp"

#include <utility>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/uuid/uuid.hpp"

namespace pelm_service::device {

namespace json = pelm_base::json;

// -- DeviceError ---------------------------------------------------------------

DeviceError DeviceError::io(pelm_base::error::OsError error) {
  DeviceError e(Kind::Io, error.to_string());
  e.os_ = std::move(error);
  return e;
}

DeviceError DeviceError::invalid_record(const json::Error& error) {
  return DeviceError(Kind::InvalidRecord, error.to_string());
}

DeviceError DeviceError::invalid_record(std::string text) {
  return DeviceError(Kind::InvalidRecord, std::move(text));
}

DeviceError DeviceError::failed_validation(std::string message) {
  return DeviceError(Kind::FailedValidation, std::move(message));
}

DeviceError DeviceError::file_protection(std::string message) {
  return DeviceError(Kind::FileProtection, std::move(message));
}

DeviceError DeviceError::storage_worker(std::string text) {
  return DeviceError(Kind::StorageWorker, std::move(text));
}

std::string DeviceError::to_string() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Io:
      prefix = "device storage I/O failed: ";
      break;
    case Kind::InvalidRecord:
      prefix = "invalid device record: ";
      break;
    case Kind::FailedValidation:
      prefix = "device record failed validation: ";
      break;
    case Kind::FileProtection:
      prefix = "device file protection failed: ";
      break;
    case Kind::StorageWorker:
      prefix = "device storage worker failed: ";
      break;
  }
  std::string out(prefix);
  out += message_;
  return out;
}

// -- DeviceRecord --------------------------------------------------------------

void DeviceRecord::accept(registration::EnrollmentGrant grant) {
  machine_enrollment_id = std::move(grant.machine_enrollment_id);
  if (!grant.enrollment_credential.empty()) {
    machine_credential.assign(grant.enrollment_credential.expose());
  }
  if (grant.computer_id) computer_id = std::move(*grant.computer_id);
  std::string tenant = grant.tenant_id ? std::move(*grant.tenant_id) : std::string();
  if (tenant.empty()) registration_token_locked = false;
  set_tenant(std::move(tenant));
  registration_token.clear();
  grant.enrollment_credential.clear();
}

void DeviceRecord::adopt(registration::EnrollmentGrant grant, std::string new_swid) {
  accept(std::move(grant));
  swid = std::move(new_swid);
}

void DeviceRecord::forget_registration(bool new_software_identity) {
  machine_enrollment_id.clear();
  computer_id.clear();
  tenant_id.clear();
  tenant_name.clear();
  machine_credential.clear();
  registration_token.clear();
  registration_token_locked = false;
  if (new_software_identity) swid = random_uuid_v4();
}

void DeviceRecord::set_registration_token(SecretString token) {
  registration_token = std::move(token);
}

void DeviceRecord::set_unattended_hash(SecretString hash) { unattended_hash = std::move(hash); }

bool DeviceRecord::set_tenant(std::string tenant) {
  if (tenant == tenant_id) return false;
  tenant_name.clear();
  // A password set under one tenant must not open the computer to another;
  // losing the tenant is no such move.
  if (!tenant.empty()) unattended_hash.clear();
  tenant_id = std::move(tenant);
  return true;
}

DeviceView DeviceRecord::view() const {
  DeviceView v;
  v.computer_id = computer_id;
  v.tenant_id = tenant_id;
  v.tenant_name = tenant_name;
  v.gateway_url = gateway_url;
  v.enrolled = !machine_enrollment_id.empty();
  v.gateway_locked = gateway_locked;
  v.registration_token_locked = registration_token_locked;
  v.unattended_enabled = !unattended_hash.empty();
  return v;
}

bool DeviceRecord::operator==(const DeviceRecord& o) const {
  return hwid == o.hwid && swid == o.swid && gateway_url == o.gateway_url &&
         gateway_locked == o.gateway_locked &&
         registration_token.equals(o.registration_token.expose()) &&
         registration_token_locked == o.registration_token_locked &&
         machine_enrollment_id == o.machine_enrollment_id &&
         machine_credential.equals(o.machine_credential.expose()) && computer_id == o.computer_id &&
         tenant_id == o.tenant_id && tenant_name == o.tenant_name &&
         unattended_hash.equals(o.unattended_hash.expose());
}

// -- wire form -------------------------------------------------------------------

namespace {

json::ReadResult read_wire(const json::Value& v, DeviceWire& out) {
  return json::read_record(v, {.expecting = "struct DeviceWire"}, [&](json::RecordReader& r) {
    r.optional("version", out.version);
    r.optional("state", out.state);
    r.optional("machine_enrollment_id", out.machine_enrollment_id);
    r.optional("machine_credential", out.machine_credential);
    r.optional("hwid", out.hwid);
    r.optional("swid", out.swid);
    r.optional("gateway_url", out.gateway_url);
    r.optional("gateway_locked", out.gateway_locked);
    r.optional("registration_token_locked", out.registration_token_locked);
    r.optional("registration_token", out.registration_token);
    r.optional("computer_id", out.computer_id);
    r.optional("tenant_id", out.tenant_id);
    r.optional("tenant_name", out.tenant_name);
    r.optional("unattended_hash", out.unattended_hash);
  });
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<DeviceWire, json::Error> parse_device_wire(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  DeviceWire wire;
  auto r = read_wire(*tree, wire);
  if (!r) return std::unexpected(std::move(r.error()));
  return wire;
}

std::expected<void, json::Error> encode_device_wire(const DeviceWire& w, json::String& out) {
  json::Object o;
  o.reserve(14);
  o.push_back("version", w.version);
  if (!w.state.empty()) o.push_back("state", w.state);
  o.push_back("machine_enrollment_id", w.machine_enrollment_id);
  o.push_back("machine_credential", w.machine_credential.expose());
  o.push_back("hwid", w.hwid);
  o.push_back("swid", w.swid);
  o.push_back("gateway_url", w.gateway_url);
  o.push_back("gateway_locked", w.gateway_locked);
  o.push_back("registration_token_locked", w.registration_token_locked);
  o.push_back("registration_token", w.registration_token.expose());
  o.push_back("computer_id", w.computer_id);
  o.push_back("tenant_id", w.tenant_id);
  o.push_back("tenant_name", w.tenant_name);
  o.push_back("unattended_hash", w.unattended_hash.expose());
  return json::write(json::Value(std::move(o)), out);
}

DeviceWire to_wire(const DeviceRecord& r) {
  DeviceWire w;
  w.version = kWireVersion;
  w.machine_enrollment_id = r.machine_enrollment_id;
  w.machine_credential = r.machine_credential;
  w.hwid = r.hwid;
  w.swid = r.swid;
  w.gateway_url = r.gateway_url;
  w.gateway_locked = r.gateway_locked;
  w.registration_token_locked = r.registration_token_locked;
  w.registration_token = r.registration_token;
  w.computer_id = r.computer_id;
  w.tenant_id = r.tenant_id;
  w.tenant_name = r.tenant_name;
  w.unattended_hash = r.unattended_hash;
  return w;
}

DeviceRecord from_wire(DeviceWire w) {
  DeviceRecord r;
  r.hwid = std::move(w.hwid);
  r.swid = std::move(w.swid);
  r.gateway_url = std::move(w.gateway_url);
  r.gateway_locked = w.gateway_locked;
  r.registration_token = std::move(w.registration_token);
  r.registration_token_locked = w.registration_token_locked;
  r.machine_enrollment_id = std::move(w.machine_enrollment_id);
  r.machine_credential = std::move(w.machine_credential);
  r.computer_id = std::move(w.computer_id);
  r.tenant_id = std::move(w.tenant_id);
  r.tenant_name = std::move(w.tenant_name);
  r.unattended_hash = std::move(w.unattended_hash);
  return r;
}

// -- validation -------------------------------------------------------------------

DeviceResult<void> validate_enrollment(const DeviceWire& w) {
  if (w.machine_enrollment_id.size() != 36) {
    return std::unexpected(DeviceError::failed_validation("machine_enrollment_id is not a UUID"));
  }
  const std::string_view credential = w.machine_credential.expose();
  bool ok = false;
  if (credential.size() >= 64 && w.version != 2) {
    // The hexadecimal form of the first file version; chosen whenever the
    // length allows it.
    ok = true;
    for (const char c : credential) {
      if (!is_hex_digit(c)) {
        ok = false;
        break;
      }
    }
  } else if (credential.size() == 43 && w.version != 1) {
    ok = registration::registration_credential_valid(credential);
  }
  if (!ok)
    return std::unexpected(DeviceError::failed_validation("machine credential is malformed"));
  return {};
}

DeviceResult<void> validate_wire(const DeviceWire& w) {
  auto fail = [](const char* message) -> DeviceResult<void> {
    return std::unexpected(DeviceError::failed_validation(message));
  };
  switch (w.version) {
    case 1:
      return validate_enrollment(w);
    case 2:
      if (w.state == "enrolled") return validate_enrollment(w);
      if (w.state != "pending") return fail("unknown registration state");
      break;
    case 3:
      break;
    default:
      return std::unexpected(
          DeviceError::failed_validation("unsupported version " + std::to_string(w.version)));
  }
  if (!machine_hardware_id_valid(w.hwid)) return fail("hwid is malformed");
  if (w.swid.size() != 36) return fail("swid is not a UUID");
  if (w.gateway_url.size() > kMaxGatewayUrl) return fail("registration gateway is malformed");
  if (w.registration_token.size() > kMaxRegistrationToken) {
    return fail("registration token is too large");
  }
  if (!w.computer_id.empty() && !registration::computer_id_valid(w.computer_id)) {
    return fail("computer_id is malformed");
  }
  if (w.tenant_id.size() > kMaxTenantId || w.tenant_name.size() > kMaxTenantName ||
      w.unattended_hash.size() > kMaxUnattendedHash) {
    return fail("tenant or unattended field is too large");
  }
  if (w.version == 3 && !w.machine_enrollment_id.empty()) return validate_enrollment(w);
  if (w.gateway_url.empty()) return fail("registration gateway is malformed");
  if (w.version == 3 && !w.machine_credential.empty()) {
    return fail("machine credential without an enrollment id");
  }
  return {};
}

bool machine_hardware_id_valid(std::string_view text) {
  if (text.empty() || text.size() > kMaxHwid) return false;
  bool colon = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // U+0080..U+009F are written as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
    if (c == ':') colon = true;
  }
  return colon;
}

DeviceResult<void> check_backend_identity(std::string_view computer_id, std::string_view tenant_id,
                                          std::string_view tenant_name) {
  if (!computer_id.empty() && !registration::computer_id_valid(computer_id)) {
    return std::unexpected(DeviceError::failed_validation("computer_id is malformed"));
  }
  if (tenant_id.size() > kMaxTenantId || tenant_name.size() > kMaxTenantName) {
    return std::unexpected(
        DeviceError::failed_validation("tenant or unattended field is too large"));
  }
  return {};
}

std::string random_uuid_v4() { return pelm_base::uuid::random_uuid_v4(); }

}  // namespace pelm_service::device
