// "device.bin" on disk: the machine's hardware identity, and the blocking
// load, create and replace of the device file. The asynchronous forms that
// run these on the blocking pool are in shared.hpp.
//
// The file holds the machine credential, so it is only ever written whole:
// a new file is written to a temporary name, flushed, and linked to its final
// name (link(2) fails when the name exists, so creation stays exclusive and a
// failed write never leaves a truncated "device.bin" behind); an existing
// file is replaced by renaming a flushed temporary file over it. The
// directory is flushed after either. The file must be a regular file owned
// by the service's user and closed to group and others, in a directory that
// neither group nor others may write; it is opened without following links,
// relative to the directory that was judged. In a root process every
// directory above it is judged too, reached from "/" as the kernel resolves
// the path and never through a link (as the configuration's path is). A
// missing directory is made with mode 0700; an existing one is never
// changed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/device/record.hpp"

namespace pelm_service::device {

// Where the machine's firmware identity comes from.
class HardwareIdSource {
 public:
  virtual ~HardwareIdSource() = default;
  // The platform UUID as the firmware reports it, or an empty text when the
  // machine has none (or it cannot be read).
  virtual std::string platform_uuid() const = 0;
};

// The firmware's system UUID from the DMI table
// (paths::kFirmwareSystemUuid). Readable by root only, so a user-mode
// service gets an empty text and a generated identity.
class DmiHardwareIdSource final : public HardwareIdSource {
 public:
  std::string platform_uuid() const override;
};

// The source that machine_hardware_id() asks; the DMI source unless replaced.
std::shared_ptr<const HardwareIdSource> hardware_id_source();
// Replaces it (tests); nullptr restores the DMI source.
void set_hardware_id_source(std::shared_ptr<const HardwareIdSource> source);

// "firmware:" and the platform UUID trimmed and in ASCII lower case, or
// "generated:" and a new random UUID when there is none. A value that is
// not printable ASCII of at most 128 bytes counts as none, so the identity
// always passes validation. Blocking; never fails.
std::string machine_hardware_id();

// When `live` is a firmware identity that differs from the record's, the
// record is another machine's: logs a warning, forgets the enrolment with a
// new software identity and takes `live` as its hwid. Gives whether it
// changed the record.
bool reconcile_hardware(DeviceRecord& record, std::string_view live);

// The largest device file that is read (1 MiB, as for the configuration).
inline constexpr std::size_t kMaxDeviceFileBytes = std::size_t{1} << 20;

// The name of a replacement's temporary file: "." + name + ".tmp-" + UUID.
std::filesystem::path temporary_name(const std::filesystem::path& path);

// Creates the temporary file `path` with mode 0600 and its writer's lock
// (pelm_base::fs::create_temporary; `held_lock` gets the lock's descriptor,
// which the caller closes once the file has its final name), writes all of
// `bytes` and flushes it to stable storage. A file it created and could not
// fill is removed again. Blocking.
std::expected<void, pelm_base::error::OsError> write_new_blocking(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  int* held_lock);

// Checks the protection of the device file's directory and, when it exists,
// of the file itself (without following a link).
DeviceResult<void> check_protection(const std::filesystem::path& path);

// Blocking forms of the operations of shared.hpp.
DeviceResult<DeviceRecord> load_existing_blocking(const std::filesystem::path& path);
DeviceResult<void> store_blocking(const std::filesystem::path& path, const DeviceRecord& record);
DeviceResult<DeviceRecord> load_or_create_blocking(const std::filesystem::path& path,
                                                   std::string_view gateway,
                                                   pelm_base::secret::SecretString token,
                                                   bool gateway_locked, bool replace_gateway);
// Replaces `path` with a 0600 file holding `bytes` (temporary file, flush,
// rename, directory flush). The hand-over file is written this way.
DeviceResult<void> write_private_file_blocking(const std::filesystem::path& path,
                                               std::string_view bytes);

#ifdef PELM_TEST_HOOKS
namespace testing {
// A step of the file work that tests make fail once with EIO.
enum class FailPoint { none, write, sync, link, rename };
void fail_next(FailPoint point);
}  // namespace testing
#endif

}  // namespace pelm_service::device
