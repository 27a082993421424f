#include "pelm-service/src/device/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "pelm-base/src/fs/checked_path.hpp"
#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-service/src/device/temporaries.hpp"

namespace pelm_service::device {

namespace {

using pelm_base::error::OsError;
namespace secret = pelm_base::secret;
namespace text = pelm_base::text;

constexpr std::string_view kTarget = "pelm_service::device";

// -- fault injection -------------------------------------------------------------

#ifdef PELM_TEST_HOOKS
std::atomic<int> g_fail_next{0};
#endif

// Whether the test hooks asked this step to fail now (once).
bool injected([[maybe_unused]] int point) {
#ifdef PELM_TEST_HOOKS
  int expected = point;
  return g_fail_next.compare_exchange_strong(expected, 0);
#else
  return false;
#endif
}

constexpr int kFailWrite = 1;
constexpr int kFailSync = 2;
constexpr int kFailLink = 3;
constexpr int kFailRename = 4;

// -- small file helpers ------------------------------------------------------------

using pelm_base::fs::Fd;

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  if (injected(kFailWrite)) return std::unexpected(OsError::from_errno(EIO));
  return pelm_base::fs::write_all(fd, bytes);
}

// Flushes the file to stable storage; there is no weaker fallback.
std::expected<void, OsError> full_sync(int fd) {
  if (injected(kFailSync)) return std::unexpected(OsError::from_errno(EIO));
  return pelm_base::fs::sync_fd(fd);
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The rules for the file: a regular file of the service's user, closed to
// group and others.
DeviceResult<void> check_file_stat(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(DeviceError::file_protection(path.string() + " is a symbolic link"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(DeviceError::file_protection(path.string() + " is not a regular file"));
  }
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return std::unexpected(DeviceError::file_protection(path.string() + " is owned by uid " +
                                                        std::to_string(st.st_uid) + ", not uid " +
                                                        std::to_string(euid)));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(DeviceError::file_protection(path.string() + " has mode " +
                                                        octal(st.st_mode) +
                                                        "; group and others must have no access"));
  }
  return {};
}

// The rules for the directory: owned by the service's user or by root, and
// writable by neither group nor others (who could replace or remove the file).
DeviceResult<void> check_directory(const std::filesystem::path& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(
        DeviceError::file_protection("directory " + dir.string() + " is a symbolic link"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(DeviceError::file_protection(dir.string() + " is not a directory"));
  }
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid && st.st_uid != 0) {
    return std::unexpected(DeviceError::file_protection(
        "directory " + dir.string() + " is owned by uid " + std::to_string(st.st_uid) +
        ", not uid " + std::to_string(euid)));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(DeviceError::file_protection("directory " + dir.string() +
                                                        " is writable by group or " +
                                                        "others (mode " + octal(st.st_mode) + ")"));
  }
  return {};
}

// The device file's directory, open: every step of a load or a store acts
// relative to this descriptor, so that the directory judged is the one read
// and written. In a root process every directory above it is reached from
// "/" one component at a time, as the kernel resolves the path, without
// following a link, and must be root's and closed to others (a sticky one
// of root's such as /tmp excepted), as the configuration's are: a link
// followed by ".." cannot lead the file into a directory never judged. The
// directory itself passes check_directory.
struct Folder {
  Fd fd;  // O_PATH
  std::filesystem::path path;
};

DeviceError folder_problem(const pelm_base::fs::PathProblem& problem) {
  if (const auto& os = problem.os()) return DeviceError::io(*os);
  return DeviceError::file_protection("directory " + problem.entry.string() + " " +
                                      problem.problem.to_string());
}

// The name of `dir` in its parent and the parent, for the walk to the parent.
std::pair<std::filesystem::path, std::string> parent_and_name(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  if (!abs.has_filename()) return {abs, "."};  // "/"
  return {abs.parent_path(), abs.filename().string()};
}

DeviceResult<Folder> open_folder(const std::filesystem::path& dir) {
  Fd fd;
  if (::geteuid() == 0) {
    const auto [parent, name] = parent_and_name(dir);
    auto above = pelm_base::fs::open_checked_directory(parent, {.owner = 0, .last_is_above = true});
    if (!above) return std::unexpected(folder_problem(above.error()));
    fd = Fd(::openat(above->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else {
    // The service's own account: its folders are its own business.
    fd = Fd(::open(dir.c_str(), O_PATH | O_CLOEXEC));
  }
  if (!fd) return std::unexpected(DeviceError::io(OsError::last()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DeviceError::io(OsError::last()));
  if (auto r = check_directory(dir, st); !r) return std::unexpected(std::move(r.error()));
  return Folder{std::move(fd), dir};
}

// Makes a rename or link in the folder durable (best effort, as
// sync_directory).
void sync_folder(const Folder& folder) {
  const Fd dir(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)pelm_base::fs::sync_fd(dir.get());
}

// write_new_blocking for `name` in the folder.
std::expected<void, OsError> write_new_in(const Folder& folder, const std::string& name,
                                          std::string_view bytes, int* held_lock) {
  auto temporary =
      pelm_base::fs::create_temporary_at(folder.fd.get(), name.c_str(), 0600, held_lock);
  if (!temporary) return std::unexpected(temporary.error());
  Fd fd(*temporary);
  auto filled = [&]() -> std::expected<void, OsError> {
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (auto r = full_sync(fd.get()); !r) return r;
    return fd.close();
  }();
  // A half-written file is of no use to anyone: remove it, so that the next
  // attempt starts from a clean name.
  if (!filled) ::unlinkat(folder.fd.get(), name.c_str(), 0);
  return filled;
}

// A temporary name for `name` in the same folder.
std::string temporary_of(const std::string& name) {
  return temporary_name(std::filesystem::path(name)).filename().string();
}

// Creates `name` by writing a flushed temporary file and linking it to the
// final name: the name appears complete or not at all, and an existing name
// fails with EEXIST as an exclusive creation does.
std::expected<void, OsError> create_complete(const Folder& folder, const std::string& name,
                                             std::string_view bytes) {
  const std::string temp = temporary_of(name);
  int lock = -1;
  auto written = write_new_in(folder, temp, bytes, &lock);
  const Fd held(lock);
  if (!written) return written;
  std::expected<void, OsError> linked;
  if (injected(kFailLink)) {
    linked = std::unexpected(OsError::from_errno(EIO));
  } else if (::linkat(folder.fd.get(), temp.c_str(), folder.fd.get(), name.c_str(), 0) != 0) {
    linked = std::unexpected(OsError::last());
  }
  ::unlinkat(folder.fd.get(), temp.c_str(), 0);
  if (!linked) return linked;
  sync_folder(folder);
  return {};
}

// The protection of the file `name` of the folder, when it exists.
DeviceResult<void> check_file_in(const Folder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(DeviceError::io(OsError::last()));
  }
  return check_file_stat(folder.path / name, st);
}

// Replaces `name` of the folder with `bytes` through a temporary file.
DeviceResult<void> replace_in(const Folder& folder, const std::string& name,
                              std::string_view bytes) {
  const std::string temp = temporary_of(name);
  int lock = -1;
  std::expected<void, OsError> done = write_new_in(folder, temp, bytes, &lock);
  const Fd held(lock);
  if (done) {
    if (injected(kFailRename)) {
      done = std::unexpected(OsError::from_errno(EIO));
    } else if (::renameat(folder.fd.get(), temp.c_str(), folder.fd.get(), name.c_str()) != 0) {
      done = std::unexpected(OsError::last());
    }
    if (!done) ::unlinkat(folder.fd.get(), temp.c_str(), 0);
  }
  if (!done) return std::unexpected(DeviceError::io(std::move(done.error())));
  sync_folder(folder);
  return {};
}

DeviceResult<void> check_store_target(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty())
    return std::unexpected(DeviceError::failed_validation("device path has no parent"));
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::unexpected(DeviceError::failed_validation("device filename is invalid"));
  }
  return {};
}

// Replaces `path` with `bytes` through a temporary file beside it.
DeviceResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto r = check_store_target(path); !r) return r;
  auto folder = open_folder(path.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string name = path.filename().string();
  if (auto r = check_file_in(*folder, name); !r) return r;
  return replace_in(*folder, name, bytes);
}

DeviceResult<void> encode_record(const DeviceRecord& record, pelm_base::json::String& out) {
  const DeviceWire wire = to_wire(record);
  if (auto r = validate_wire(wire); !r) return r;
  if (auto r = encode_device_wire(wire, out); !r) {
    secret::wipe(out);
    return std::unexpected(DeviceError::invalid_record(r.error()));
  }
  return {};
}

bool printable_ascii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::mutex g_source_mu;
std::shared_ptr<const HardwareIdSource> g_source;

}  // namespace

#ifdef PELM_TEST_HOOKS
namespace testing {
void fail_next(FailPoint point) { g_fail_next.store(static_cast<int>(point)); }
}  // namespace testing
#endif

// -- hardware identity ---------------------------------------------------------------

std::string DmiHardwareIdSource::platform_uuid() const {
  const std::filesystem::path path =
      pelm_base::paths::system(pelm_base::paths::kFirmwareSystemUuid);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return {};
  char buf[256];
  std::size_t used = 0;
  while (used < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + used, sizeof buf - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string(text::trim_ascii_whitespace(std::string_view(buf, used)));
}

std::shared_ptr<const HardwareIdSource> hardware_id_source() {
  std::lock_guard lock(g_source_mu);
  if (!g_source) g_source = std::make_shared<DmiHardwareIdSource>();
  return g_source;
}

void set_hardware_id_source(std::shared_ptr<const HardwareIdSource> source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

std::string machine_hardware_id() {
  std::string uuid =
      text::ascii_lowercase(text::trim_ascii_whitespace(hardware_id_source()->platform_uuid()));
  if (!uuid.empty() && uuid.size() <= 128 && printable_ascii(uuid)) return "firmware:" + uuid;
  return "generated:" + random_uuid_v4();
}

bool reconcile_hardware(DeviceRecord& record, std::string_view live) {
  if (live.size() < 9 || !live.starts_with("firmware:")) return false;
  if (record.hwid == live) return false;
  PELM_WARN(kTarget, "the device file is another machine's; registering as a new device",
            {"stored", record.hwid}, {"live", live});
  record.forget_registration(true);
  record.hwid = std::string(live);
  return true;
}

// -- files ------------------------------------------------------------------------

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  return directory_of(path) / ("." + path.filename().string() + ".tmp-" + random_uuid_v4());
}

std::expected<void, OsError> write_new_blocking(const std::filesystem::path& path,
                                                std::string_view bytes, int* held_lock) {
  const Folder here{Fd(::open(directory_of(path).c_str(), O_PATH | O_CLOEXEC)), directory_of(path)};
  if (!here.fd) return std::unexpected(OsError::last());
  return write_new_in(here, path.filename().string(), bytes, held_lock);
}

DeviceResult<void> check_protection(const std::filesystem::path& path) {
  auto folder = open_folder(directory_of(path));
  if (!folder) return std::unexpected(std::move(folder.error()));
  return check_file_in(*folder, path.filename().string());
}

DeviceResult<DeviceRecord> load_existing_blocking(const std::filesystem::path& path) {
  auto folder = open_folder(directory_of(path));
  if (!folder) return std::unexpected(std::move(folder.error()));
  Fd fd(::openat(folder->fd.get(), path.filename().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const OsError e = OsError::last();
    if (e.code() == ELOOP) {
      return std::unexpected(DeviceError::file_protection(path.string() + " is a symbolic link"));
    }
    return std::unexpected(DeviceError::io(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DeviceError::io(OsError::last()));
  if (auto r = check_file_stat(path, st); !r) return std::unexpected(std::move(r.error()));

  // A record is a few kilobytes: a larger file is no record of ours, and is
  // never read whole into memory (the size on disk may change while it is
  // read, so the read stops at the cap as well).
  const auto too_large = [&] {
    return DeviceError::invalid_record(path.string() + " is larger than " +
                                       std::to_string(kMaxDeviceFileBytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDeviceFileBytes) {
    return std::unexpected(too_large());
  }
  secret::WipedBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > kMaxDeviceFileBytes) {
        secret::wipe(bytes);
        return std::unexpected(too_large());
      }
      bytes.resize(std::min(bytes.size() * 2, kMaxDeviceFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DeviceError::io(OsError::last()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  auto wire =
      parse_device_wire(std::string_view(reinterpret_cast<const char*>(bytes.data()), used));
  secret::wipe(bytes);
  if (!wire) return std::unexpected(DeviceError::invalid_record(wire.error()));
  if (auto r = validate_wire(*wire); !r) return std::unexpected(std::move(r.error()));

  // Repairs of older files; they reach the disk with the next store.
  if (wire->version == 2 && wire->state != "enrolled") {
    wire->machine_enrollment_id.clear();
    wire->machine_credential.clear();
  }
  if (!machine_hardware_id_valid(wire->hwid)) wire->hwid = machine_hardware_id();
  if (wire->swid.size() != 36) wire->swid = random_uuid_v4();
  return from_wire(std::move(*wire));
}

DeviceResult<void> store_blocking(const std::filesystem::path& path, const DeviceRecord& record) {
  pelm_base::json::String bytes;
  if (auto r = encode_record(record, bytes); !r) return r;
  auto r = replace_file(path, bytes);
  secret::wipe(bytes);
  return r;
}

DeviceResult<void> write_private_file_blocking(const std::filesystem::path& path,
                                               std::string_view bytes) {
  if (auto r = check_store_target(path); !r) return r;
  auto folder = open_folder(path.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return replace_in(*folder, path.filename().string(), bytes);
}

namespace {

// Makes the device file's directory when it is missing: mode 0700, whatever
// the umask (the directories above it that are missing as well get 0755 in
// a root process, as the configuration's, and the umask's mode otherwise).
// An existing directory is left exactly as it is.
DeviceResult<void> make_private_folder(const std::filesystem::path& dir) {
  if (::geteuid() == 0) {
    const auto [parent, name] = parent_and_name(dir);
    auto above =
        pelm_base::fs::open_checked_directory(parent, {.owner = 0, .last_is_above = true}, 0755);
    if (!above) return std::unexpected(folder_problem(above.error()));
    if (::mkdirat(above->fd(), name.c_str(), 0700) == 0) {
      if (::fchmodat(above->fd(), name.c_str(), 0700, 0) != 0) {
        return std::unexpected(DeviceError::io(OsError::last()));
      }
    } else if (errno != EEXIST) {
      return std::unexpected(DeviceError::io(OsError::last()));
    }
    return {};
  }
  std::error_code ec;
  const bool created_now = std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(DeviceError::io(OsError::from_error_code(ec)));
  if (created_now && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(DeviceError::io(OsError::last()));
  }
  return {};
}

// The rules for a record that is already on disk.
DeviceResult<DeviceRecord> update_existing(const std::filesystem::path& path, DeviceRecord record,
                                           std::string_view gateway, secret::SecretString token,
                                           bool gateway_locked, bool replace_gateway) {
  struct stat st {};
  bool dirty = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(DeviceError::io(OsError::last()));
    dirty = true;
  }
  if (reconcile_hardware(record, machine_hardware_id())) dirty = true;
  if (!record.enrolled()) {
    if (replace_gateway &&
        (record.gateway_locked != gateway_locked || record.gateway_url != gateway)) {
      record.gateway_url = std::string(gateway);
      record.gateway_locked = gateway_locked;
      dirty = true;
    }
    if (!token.empty()) {
      record.set_registration_token(std::move(token));
      record.registration_token_locked = true;
      dirty = true;
    }
  }
  token.clear();
  if (dirty) {
    if (auto r = store_blocking(path, record); !r) return std::unexpected(std::move(r.error()));
  }
  return record;
}

}  // namespace

DeviceResult<DeviceRecord> load_or_create_blocking(const std::filesystem::path& path,
                                                   std::string_view gateway,
                                                   secret::SecretString token, bool gateway_locked,
                                                   bool replace_gateway) {
  // Every start (run, service, init) comes here first: what a writer killed
  // between writing and renaming left of this file, and of the other private
  // files written beside it, goes now.
  (void)remove_private_temporaries_blocking(path);
  // Two rounds at most: when another process creates the file between our
  // look and our creation, its record gets the same treatment as any
  // existing one (the token and gateway given here are not lost).
  for (int round = 0;; ++round) {
    auto loaded = load_existing_blocking(path);
    if (loaded) {
      return update_existing(path, std::move(*loaded), gateway, std::move(token), gateway_locked,
                             replace_gateway);
    }
    if (!loaded.error().is_not_found()) return std::unexpected(std::move(loaded.error()));

    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
      if (auto made = make_private_folder(dir); !made) {
        return std::unexpected(std::move(made.error()));
      }
    }
    // An existing directory is taken as it is when it passes the rules, and
    // refused before anything is written in it otherwise (it could be a
    // shared one such as /tmp): a folder that we did not make is never
    // changed.
    auto folder = open_folder(directory_of(path));
    if (!folder) return std::unexpected(std::move(folder.error()));

    DeviceRecord record;
    record.hwid = machine_hardware_id();
    record.swid = random_uuid_v4();
    record.gateway_url = std::string(gateway);
    record.gateway_locked = gateway_locked;
    record.registration_token_locked = !token.empty();
    record.registration_token = std::move(token);

    pelm_base::json::String bytes;
    if (auto r = encode_record(record, bytes); !r) return std::unexpected(std::move(r.error()));
    auto created = create_complete(*folder, path.filename().string(), bytes);
    secret::wipe(bytes);
    if (created) return load_existing_blocking(path);
    if (!created.error().is_already_exists() || round > 0) {
      return std::unexpected(DeviceError::io(std::move(created.error())));
    }
    // Someone else created it: take the token back and treat their record as existing.
    token = std::move(record.registration_token);
  }
}

}  // namespace pelm_service::device
