#include "pelm-service/src/device/shared.hpp"

#include <utility>

#include "pelm-base/src/async/task.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::device {

namespace async = pelm_base::async;
using pelm_base::secret::SecretString;

namespace {

// Starts `job` on the blocking pool of `ex`. Kept out of the coroutines so
// that their frames hold only the handle.
template <class F>
auto start_on_pool(const async::Executor& ex, F job) {
  return async::spawn_blocking(ex, std::move(job));
}

// Waits for a job; one that ended by an exception or a cancellation gives
// `on_join_error` of the join error's text.
template <class R, class E>
Task<R> finish(async::JoinHandle<R> handle, E on_join_error) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(on_join_error(joined.error().to_string()));
  co_return std::move(*joined);
}

DeviceError worker_failed(std::string text) { return DeviceError::storage_worker(std::move(text)); }

DeviceError background_failed(const std::string&) {
  return DeviceError::io(pelm_base::error::OsError::custom(0, "background task failed"));
}

}  // namespace

// -- SharedDevice ---------------------------------------------------------------

SharedDevice::SharedDevice(DeviceRecord record, std::filesystem::path path)
    : path_(std::move(path)),
      view_tx_(async::watch<DeviceView>(record.view()).first),
      hash_(record.unattended_hash),
      record_(std::move(record)) {}

std::shared_ptr<SharedDevice> SharedDevice::create(DeviceRecord record,
                                                   std::filesystem::path path) {
  return std::shared_ptr<SharedDevice>(new SharedDevice(std::move(record), std::move(path)));
}

Task<SharedDevice::Guard> SharedDevice::lock() { co_return co_await record_.lock(); }

DeviceView SharedDevice::view() const { return *view_tx_.borrow(); }

async::WatchReceiver<DeviceView> SharedDevice::subscribe() const { return view_tx_.subscribe(); }

SecretString SharedDevice::unattended_hash() const {
  std::lock_guard lock(hash_mu_);
  return hash_;
}

Task<DeviceResult<void>> SharedDevice::commit(Guard& guard) {
  // The job works on its own copy: should this task be abandoned while the
  // job runs, the record may change under a new lock holder.
  const async::Executor ex = co_await async::current_executor;
  auto handle =
      start_on_pool(ex, [path = path_, copy = *guard]() { return store_blocking(path, copy); });
  auto stored = co_await finish(std::move(handle), worker_failed);
  if (!stored) {
    not_persisted_.store(true, std::memory_order_release);
    co_return stored;
  }
  not_persisted_.store(false, std::memory_order_release);
  publish(*guard);
  co_return DeviceResult<void>{};
}

void SharedDevice::publish(const DeviceRecord& record) {
  {
    std::lock_guard lock(hash_mu_);
    hash_ = record.unattended_hash;
  }
  view_tx_.send_replace(record.view());
}

Task<DeviceResult<void>> SharedDevice::commit_if_not_persisted(Guard& guard) {
  if (!not_persisted()) co_return DeviceResult<void>{};
  co_return co_await commit(guard);
}

// -- file operations ----------------------------------------------------------------

Task<DeviceResult<DeviceRecord>> load_existing(std::filesystem::path path) {
  const async::Executor ex = co_await async::current_executor;
  auto handle =
      start_on_pool(ex, [path = std::move(path)]() { return load_existing_blocking(path); });
  co_return co_await finish(std::move(handle), background_failed);
}

Task<DeviceResult<void>> store(std::filesystem::path path, DeviceRecord record) {
  const async::Executor ex = co_await async::current_executor;
  auto handle = start_on_pool(ex, [path = std::move(path), record = std::move(record)]() {
    return store_blocking(path, record);
  });
  co_return co_await finish(std::move(handle), worker_failed);
}

Task<DeviceResult<DeviceRecord>> load_or_create(std::filesystem::path path, std::string gateway,
                                                SecretString token, bool gateway_locked,
                                                bool replace_gateway) {
  const async::Executor ex = co_await async::current_executor;
  auto handle =
      start_on_pool(ex, [path = std::move(path), gateway = std::move(gateway),
                         token = std::move(token), gateway_locked, replace_gateway]() mutable {
        return load_or_create_blocking(path, gateway, std::move(token), gateway_locked,
                                       replace_gateway);
      });
  co_return co_await finish(std::move(handle), worker_failed);
}

Task<DeviceResult<void>> write_private_file(std::filesystem::path path, SecretString bytes) {
  const async::Executor ex = co_await async::current_executor;
  auto handle = start_on_pool(ex, [path = std::move(path), bytes = std::move(bytes)]() {
    return write_private_file_blocking(path, bytes.expose());
  });
  co_return co_await finish(std::move(handle), worker_failed);
}

}  // namespace pelm_service::device
