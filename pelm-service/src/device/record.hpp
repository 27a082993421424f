// The device record: which computer this is and how it is enrolled, the
// non-secret view of it that the rest of the service reads, its file form
// ("device.bin", DeviceWire) and the validation every record read from or
// written to that file passes.
//
// The record's secrets (registration token, machine credential, unattended
// hash) live in SecretString buffers, wiped whenever they are replaced,
// cleared or dropped; so is every copy this module makes of them (the wire
// copy and the file image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/registration/grant.hpp"

namespace pelm_service::device {

using pelm_base::secret::SecretString;

// Limits of the record's texts, in bytes.
inline constexpr std::size_t kMaxHwid = 512;
inline constexpr std::size_t kMaxGatewayUrl = 2048;
inline constexpr std::size_t kMaxRegistrationToken = 4096;
inline constexpr std::size_t kMaxTenantId = 128;
inline constexpr std::size_t kMaxTenantName = 256;
inline constexpr std::size_t kMaxUnattendedHash = 512;
// The version this code writes.
inline constexpr std::uint32_t kWireVersion = 3;

class DeviceError {
 public:
  enum class Kind { Io, InvalidRecord, FailedValidation, FileProtection, StorageWorker };

  static DeviceError io(pelm_base::error::OsError error);
  static DeviceError invalid_record(const pelm_base::json::Error& error);
  static DeviceError invalid_record(std::string text);
  static DeviceError failed_validation(std::string message);
  static DeviceError file_protection(std::string message);
  static DeviceError storage_worker(std::string text);

  Kind kind() const { return kind_; }
  // The system error of Io.
  const std::optional<pelm_base::error::OsError>& os_error() const { return os_; }
  bool is_not_found() const { return os_ && os_->is_not_found(); }
  // The inner text (the message after the kind's prefix).
  const std::string& message() const { return message_; }

  // "device storage I/O failed: ...", "invalid device record: ...",
  // "device record failed validation: ...", "device file protection failed:
  // ...", "device storage worker failed: ...".
  std::string to_string() const;

  bool operator==(const DeviceError&) const = default;

 private:
  DeviceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<pelm_base::error::OsError> os_;
};

template <class T>
using DeviceResult = std::expected<T, DeviceError>;

// The non-secret copy of the record that the service publishes.
struct DeviceView {
  std::string computer_id;
  std::string tenant_id;
  std::string tenant_name;
  std::string gateway_url;
  bool enrolled = false;
  bool gateway_locked = false;
  bool registration_token_locked = false;
  bool unattended_enabled = false;

  bool operator==(const DeviceView&) const = default;
};

struct DeviceRecord {
  // "firmware:" and the platform UUID, or "generated:" and a random UUID.
  std::string hwid;
  // This installation's identity: a UUID text.
  std::string swid;
  // The registration gateway in normal form (empty allowed only when
  // enrolled).
  std::string gateway_url;
  bool gateway_locked = false;
  SecretString registration_token;
  bool registration_token_locked = false;
  // Empty: not enrolled.
  std::string machine_enrollment_id;
  SecretString machine_credential;
  // 9 ASCII digits, or empty until known.
  std::string computer_id;
  std::string tenant_id;
  std::string tenant_name;
  // A PHC string; empty: unattended access is off.
  SecretString unattended_hash;

  bool enrolled() const { return !machine_enrollment_id.empty(); }

  // Records what a registration, a join or a token registration granted. The
  // enrolment id is replaced; a non-empty grant credential replaces the
  // stored one; a Computer ID replaces the stored one; the tenant becomes
  // the grant's (empty when it names none). When the tenant changes, the
  // tenant name is cleared, and when it changes to another named tenant the
  // unattended hash too: an unattended password set under one tenant does
  // not open the computer to another. Without a
  // tenant, registration_token_locked becomes false. The pending
  // registration token is wiped. The grant's credential is wiped.
  void accept(registration::EnrollmentGrant grant);
  // accept(), then the software identity becomes `swid` (a hand-over).
  void adopt(registration::EnrollmentGrant grant, std::string swid);
  // Ends the enrolment: enrolment id, credential, Computer ID, tenant and
  // tenant name, registration token cleared, registration_token_locked
  // false. The hardware identity, gateway and unattended hash stay. With
  // `new_software_identity` the swid becomes a new random UUID.
  void forget_registration(bool new_software_identity);
  void set_registration_token(SecretString token);
  // An empty hash turns unattended access off.
  void set_unattended_hash(SecretString hash);
  // Sets the tenant learned from the backend (a service-session answer or a
  // join). When it differs from the stored one, the tenant name is cleared,
  // and the unattended hash when the new tenant is not empty, as in
  // accept(). Gives whether it changed.
  // The caller checks the value first (check_backend_identity).
  bool set_tenant(std::string tenant_id);

  DeviceView view() const;

  // Field by field, secrets included (for tests and change detection).
  bool operator==(const DeviceRecord& other) const;
};

// The file form: one JSON object, keys in this order, written compactly.
struct DeviceWire {
  std::uint32_t version = 0;
  std::string state;  // versions 2: "pending" or "enrolled"; never written
  std::string machine_enrollment_id;
  SecretString machine_credential;
  std::string hwid;
  std::string swid;
  std::string gateway_url;
  bool gateway_locked = false;
  bool registration_token_locked = false;
  SecretString registration_token;
  std::string computer_id;
  std::string tenant_id;
  std::string tenant_name;
  SecretString unattended_hash;
};

// Reads the file's bytes. Every key is optional; a key given twice, a value
// of the wrong type, a top level that is not an object and anything but
// white space after it fail. Every copy of the bytes it makes is wiped.
std::expected<DeviceWire, pelm_base::json::Error> parse_device_wire(std::string_view bytes);
// Appends the compact form to `out` (a buffer that is wiped when released).
std::expected<void, pelm_base::json::Error> encode_device_wire(const DeviceWire& wire,
                                                               pelm_base::json::String& out);

// The record's wire copy, with version 3 and no state.
DeviceWire to_wire(const DeviceRecord& record);
// The record of a wire copy (version and state dropped).
DeviceRecord from_wire(DeviceWire wire);

// Checks a wire record as it is read or before it is written.
DeviceResult<void> validate_wire(const DeviceWire& wire);
// The enrolment id and credential checks of validate_wire.
DeviceResult<void> validate_enrollment(const DeviceWire& wire);
// 1 to 512 bytes, no control character (below 32, or 127 to 159 as a code
// point), at least one ":".
bool machine_hardware_id_valid(std::string_view text);
// Checks identity values that the backend sends outside a registration (a
// service-session answer, a join answer) before they reach the record, so
// that a malformed value cannot make every later store fail: the Computer ID
// empty or 9 ASCII digits, the tenant at most 128 bytes, the tenant name at
// most 256 bytes. Failed-validation errors with the record's own messages.
DeviceResult<void> check_backend_identity(std::string_view computer_id, std::string_view tenant_id,
                                          std::string_view tenant_name = {});

// A new random UUID text (version 4, lower case, 36 characters).
std::string random_uuid_v4();

}  // namespace pelm_service::device
