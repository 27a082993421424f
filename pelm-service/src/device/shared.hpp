// The device record as the service shares it, and the asynchronous file
// operations (each runs its blocking form of store.hpp on the blocking pool).
//
// One SharedDevice exists per service process. The record is changed only
// under its asynchronous lock and reaches the disk only through commit(),
// which stores the file first and then publishes the new non-secret view:
//
//   auto guard = co_await device->lock();
//   const auto before = guard->unattended_hash;
//   guard->set_unattended_hash(std::move(hash));
//   auto r = co_await device->commit(guard);
//   if (!r) guard->set_unattended_hash(before);   // restore what we changed
//
// Readers that must not wait for the lock use view(), subscribe() and
// unattended_hash(), which show the state of the last successful commit.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/device/record.hpp"

namespace pelm_service::device {

template <class T>
using Task = pelm_base::async::Task<T>;

class SharedDevice {
 public:
  using Guard = pelm_base::async::Mutex<DeviceRecord>::Guard;

  // The holder of `record`, stored at `path`; the first view is the record's.
  static std::shared_ptr<SharedDevice> create(DeviceRecord record, std::filesystem::path path);

  SharedDevice(const SharedDevice&) = delete;
  SharedDevice& operator=(const SharedDevice&) = delete;

  // Exclusive access to the record until the guard is dropped.
  Task<Guard> lock();

  // The latest published view; never waits for the record lock.
  DeviceView view() const;
  // A receiver of the published view, woken by every commit.
  pelm_base::async::WatchReceiver<DeviceView> subscribe() const;
  // The unattended hash of the last successful commit (or of the initial
  // record), without waiting for the record lock.
  pelm_base::secret::SecretString unattended_hash() const;

  // Stores the locked record and publishes its view. On failure nothing is
  // published, the cached hash is unchanged and the record keeps whatever
  // the caller changed (the caller restores it), and the device counts as
  // not persisted until a later commit succeeds.
  Task<DeviceResult<void>> commit(Guard& guard);

  // True after a commit failed and before the next one succeeded: the
  // record in memory may hold something (an accepted enrolment, say) that
  // the file lacks. The backend task commits again before it reports such
  // an enrolment as done.
  bool not_persisted() const { return not_persisted_.load(std::memory_order_acquire); }
  // Commits when not_persisted(); success when there is nothing to store.
  Task<DeviceResult<void>> commit_if_not_persisted(Guard& guard);

  const std::filesystem::path& path() const { return path_; }

 private:
  SharedDevice(DeviceRecord record, std::filesystem::path path);
  // Takes the committed record's hash into the cache and publishes its view.
  void publish(const DeviceRecord& record);

  std::filesystem::path path_;
  pelm_base::async::WatchSender<DeviceView> view_tx_;
  mutable std::mutex hash_mu_;
  pelm_base::secret::SecretString hash_;
  std::atomic<bool> not_persisted_{false};
  pelm_base::async::Mutex<DeviceRecord> record_;
};

// Reads, validates and repairs the device file (not rewritten here).
Task<DeviceResult<DeviceRecord>> load_existing(std::filesystem::path path);
// Validates the record and replaces the device file with it.
Task<DeviceResult<void>> store(std::filesystem::path path, DeviceRecord record);
// Loads the device file, or creates it as an unregistered record with this
// gateway and token; see store.hpp and the rules of provisioning.
Task<DeviceResult<DeviceRecord>> load_or_create(std::filesystem::path path, std::string gateway,
                                                pelm_base::secret::SecretString token,
                                                bool gateway_locked, bool replace_gateway);
// Replaces `path` with a private (0600) file holding `bytes`.
Task<DeviceResult<void>> write_private_file(std::filesystem::path path,
                                            pelm_base::secret::SecretString bytes);

}  // namespace pelm_service::device
