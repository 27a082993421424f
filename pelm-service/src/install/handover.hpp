// The hand-over of a portable instance's enrolment to the installed machine
// service: the hand-over file ("handover.bin", always beside a
// "device.bin") and its redemption at the registration gateway.
//
// The file is one compact JSON object {"version":1,"token":...,
// "gateway_url":...,"allow_insecure_ws":...} written like the device record
// (private temporary file, flush, rename). The token is a one-time secret:
// it is wiped whenever it is released and never appears in a log line or an
// error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/record.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/registration/registration.hpp"

namespace pelm_service::install::handover {

template <class T>
using Task = pelm_base::async::Task<T>;
using pelm_base::secret::SecretString;

inline constexpr std::string_view kFileName = config::kHandoverFile;

struct Handover {
  std::uint32_t version = 1;
  SecretString token;
  std::string gateway_url;
  bool allow_insecure_ws = false;
};

// "handover.bin" beside the device file at `device_path`.
std::filesystem::path handover_path(const std::filesystem::path& device_path);

// Writes the record as a private file (mode 0600) that replaces `path`.
Task<device::DeviceResult<void>> write_handover(std::filesystem::path path, Handover record);
// The record of `path`, none when there is no file. Read errors, JSON errors
// and a record whose version is not 1 or whose token is empty ("the
// hand-over file is malformed") are device errors.
Task<device::DeviceResult<std::optional<Handover>>> read_handover(std::filesystem::path path);
device::DeviceResult<std::optional<Handover>> read_handover_blocking(
    const std::filesystem::path& path);
// The compact JSON form of the record (a buffer that is wiped).
std::expected<pelm_base::json::String, device::DeviceError> encode_handover(const Handover& record);

// What a redemption gives: the enrolment and the portable instance's swid.
struct RedeemedHandover {
  registration::EnrollmentGrant grant;
  std::string swid;
};

// POST base + "/devices/handover" with protocol_version 1, the token and the
// device's hwid; the answer read and checked as a HandoverRedeemed.
Task<registration::RegistrationResult<RedeemedHandover>> redeem_handover(
    const registration::RegistrationClient& client, SecretString token, std::string hwid);

// Why a pending hand-over could not be settled: the gateway could not be
// reached (the file stays for the next attempt), or the adopted record
// could not be stored.
class AdoptError {
 public:
  explicit AdoptError(registration::RegistrationError e) : error_(std::move(e)) {}
  explicit AdoptError(device::DeviceError e) : error_(std::move(e)) {}
  const std::variant<registration::RegistrationError, device::DeviceError>& error() const {
    return error_;
  }
  std::string to_string() const;

 private:
  std::variant<registration::RegistrationError, device::DeviceError> error_;
};

// Machine mode, at the start of the backend task's credential step, with
// the device record locked (`record` is the caller's guard on `device`):
// when a hand-over file exists, redeems its token and adopts the enrolment
// and the portable instance's software identity into the record, commits
// it and removes the file. A refused token or an unreadable file is dropped
// with a warning and counts as success; a transport failure or a failed
// store is returned and the file is kept. An adoption that could not be
// stored before is stored first.
Task<std::expected<void, AdoptError>> adopt_handed_over_device(
    device::SharedDevice& device, device::SharedDevice::Guard& record,
    const registration::RegistrationClient& client);

}  // namespace pelm_service::install::handover
