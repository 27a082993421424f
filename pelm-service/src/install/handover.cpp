#include "pelm-service/src/install/handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::install::handover {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace secret = pelm_base::secret;
using device::DeviceError;
using device::DeviceResult;
using pelm_base::error::OsError;
using registration::RegistrationError;

namespace {

constexpr std::string_view kTarget = "pelm_service::install";

json::ReadResult read_record(const json::Value& v, Handover& out) {
  return json::read_record(v, {.expecting = "struct Handover"}, [&](json::RecordReader& r) {
    r.required("version", out.version);
    r.required("token", out.token);
    r.required("gateway_url", out.gateway_url);
    r.required("allow_insecure_ws", out.allow_insecure_ws);
  });
}

// The whole file, without following a link at its name, into a buffer that
// is wiped when released; none when there is no file.
std::expected<std::optional<secret::SecretBytes>, OsError> read_secret_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(OsError::last());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  secret::SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.expose_mut().data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return std::optional<secret::SecretBytes>(std::move(bytes));
}

// Removes the hand-over file; a failure other than a missing file is only
// logged.
void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    PELM_WARN(kTarget, "the hand-over file could not be removed",
              {"error", pelm_base::log::display(OsError::last())});
  }
}

}  // namespace

std::filesystem::path handover_path(const std::filesystem::path& device_path) {
  std::filesystem::path dir = device_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / kFileName;
}

std::expected<json::String, DeviceError> encode_handover(const Handover& record) {
  json::Object o;
  o.push_back("version", record.version);
  o.push_back("token", record.token.expose());
  o.push_back("gateway_url", record.gateway_url);
  o.push_back("allow_insecure_ws", record.allow_insecure_ws);
  json::String out;
  if (auto r = json::write(json::Value(std::move(o)), out); !r) {
    return std::unexpected(DeviceError::invalid_record(r.error()));
  }
  return out;
}

Task<DeviceResult<void>> write_handover(std::filesystem::path path, Handover record) {
  auto bytes = encode_handover(record);
  record.token.clear();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  SecretString text(std::move(*bytes));
  co_return co_await device::write_private_file(std::move(path), std::move(text));
}

DeviceResult<std::optional<Handover>> read_handover_blocking(const std::filesystem::path& path) {
  auto bytes = read_secret_file(path);
  if (!bytes) return std::unexpected(DeviceError::io(std::move(bytes.error())));
  if (!*bytes) return std::optional<Handover>();
  auto tree = json::parse((*bytes)->expose_text());
  (*bytes)->clear();
  if (!tree) return std::unexpected(DeviceError::invalid_record(tree.error()));
  Handover record;
  if (auto r = read_record(*tree, record); !r) {
    return std::unexpected(DeviceError::invalid_record(r.error()));
  }
  if (record.version != 1 || record.token.empty()) {
    record.token.clear();
    return std::unexpected(DeviceError::failed_validation("the hand-over file is malformed"));
  }
  return std::optional<Handover>(std::move(record));
}

Task<DeviceResult<std::optional<Handover>>> read_handover(std::filesystem::path path) {
  auto job = [path = std::move(path)]() { return read_handover_blocking(path); };
  const async::Executor ex = co_await async::current_executor;
  auto handle = async::spawn_blocking(ex, std::move(job));
  auto joined = co_await handle.join();
  if (!joined) {
    co_return std::unexpected(DeviceError::storage_worker(joined.error().to_string()));
  }
  co_return std::move(*joined);
}

Task<registration::RegistrationResult<RedeemedHandover>> redeem_handover(
    const registration::RegistrationClient& client, SecretString token, std::string hwid) {
  json::Object body;
  body.push_back("protocol_version", 1);
  body.push_back("handover_token", token.expose());
  body.push_back("hwid", hwid);
  token.clear();
  json::String text;
  (void)json::write(json::Value(std::move(body)), text);
  auto answer = co_await client.post("/devices/handover", text);
  secret::wipe(text);
  auto record =
      registration::read_gateway_response<registration::HandoverRedeemed>(std::move(answer));
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto granted = std::move(*record).into_grant();
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  co_return RedeemedHandover{std::move(granted->first), std::move(granted->second)};
}

std::string AdoptError::to_string() const {
  return std::visit([](const auto& e) { return e.to_string(); }, error_);
}

Task<std::expected<void, AdoptError>> adopt_handed_over_device(
    device::SharedDevice& device, device::SharedDevice::Guard& record,
    const registration::RegistrationClient& client) {
  using Result = std::expected<void, AdoptError>;
  // An adoption whose store failed last time is stored before anything else
  // happens: its token has been redeemed and cannot be redeemed again.
  auto pending = co_await device.commit_if_not_persisted(record);
  if (!pending) co_return Result(std::unexpected(AdoptError(std::move(pending.error()))));

  const std::filesystem::path path = handover_path(device.path());
  auto read = co_await read_handover(path);
  if (!read) {
    PELM_WARN(kTarget, "dropping an unreadable hand-over file",
              {"error", pelm_base::log::display(read.error())});
    remove_file(path);
    co_return Result();
  }
  if (!*read) co_return Result();

  SecretString token = std::move((*read)->token);
  const std::string hwid = record->hwid;
  auto redeemed = co_await redeem_handover(client, std::move(token), hwid);
  if (!redeemed) {
    if (redeemed.error().kind() == RegistrationError::Kind::Transport) {
      co_return Result(std::unexpected(AdoptError(std::move(redeemed.error()))));
    }
    PELM_WARN(kTarget, "the hand-over token was refused; going on without it",
              {"code", redeemed.error().code()});
    remove_file(path);
    co_return Result();
  }

  record->adopt(std::move(redeemed->grant), std::move(redeemed->swid));
  auto stored = co_await device.commit(record);
  if (!stored) co_return Result(std::unexpected(AdoptError(std::move(stored.error()))));
  PELM_INFO(kTarget, "took the portable device over",
            {"enrollment_id", record->machine_enrollment_id}, {"computer_id", record->computer_id});
  remove_file(path);
  co_return Result();
}

}  // namespace pelm_service::install::handover
