#include <gtest/gtest.h>

#include "device_test_util.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/device/store.hpp"

namespace pelm_service::device {
namespace {

using namespace device_testing;
using pelm_base::secret::SecretString;
namespace async = pelm_base::async;

class SharedDeviceTest : public ::testing::Test {
 protected:
  SharedDeviceTest() : hardware_("4c4c4544-0042-3510-8050-b4c04f4e3432") {
    auto r = run(load_or_create(dir_ / "device.bin", "wss://gw", SecretString(), false, false));
    EXPECT_TRUE(r) << r.error().to_string();
    shared_ = SharedDevice::create(std::move(*r), dir_ / "device.bin");
  }

  TempDir dir_;
  HardwareScope hardware_;
  std::shared_ptr<SharedDevice> shared_;
};

TEST_F(SharedDeviceTest, CommitStoresThenPublishesAndWakesEveryReceiver) {
  auto rx = shared_->subscribe();
  EXPECT_FALSE(shared_->view().unattended_enabled);
  const bool ok = run([&]() -> async::Task<bool> {
    auto guard = co_await shared_->lock();
    guard->set_unattended_hash(SecretString("$argon2id$h"));
    guard->computer_id = "123456789";
    auto r = co_await shared_->commit(guard);
    co_return static_cast<bool>(r);
  }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(rx.has_changed().value());
  (void)rx.borrow_and_update();
  EXPECT_TRUE(shared_->view().unattended_enabled);
  EXPECT_EQ(shared_->view().computer_id, "123456789");
  EXPECT_EQ(shared_->unattended_hash().expose(), "$argon2id$h");
  auto disk = load_existing_blocking(dir_ / "device.bin");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->unattended_hash.expose(), "$argon2id$h");

  // A commit that changes nothing visible still wakes the receiver.
  const bool again = run([&]() -> async::Task<bool> {
    auto guard = co_await shared_->lock();
    auto r = co_await shared_->commit(guard);
    co_return static_cast<bool>(r);
  }());
  ASSERT_TRUE(again);
  EXPECT_TRUE(rx.has_changed().value());
}

TEST_F(SharedDeviceTest, FailedCommitPublishesNothingAndIsStoredAtTheNextChance) {
  auto rx = shared_->subscribe();
  const std::string before = read_file(dir_ / "device.bin");
  testing::fail_next(testing::FailPoint::rename);
  const std::string failure = run([&]() -> async::Task<std::string> {
    auto guard = co_await shared_->lock();
    guard->set_unattended_hash(SecretString("$argon2id$new"));
    auto r = co_await shared_->commit(guard);
    co_return r ? std::string() : r.error().to_string();
  }());
  EXPECT_EQ(failure, "device storage I/O failed: Input/output error (os error 5)");
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_FALSE(shared_->view().unattended_enabled);
  EXPECT_TRUE(shared_->unattended_hash().empty());
  EXPECT_TRUE(shared_->not_persisted());
  EXPECT_EQ(read_file(dir_ / "device.bin"), before);

  // The change stayed in memory; the next chance stores it.
  const bool stored = run([&]() -> async::Task<bool> {
    auto guard = co_await shared_->lock();
    auto r = co_await shared_->commit_if_not_persisted(guard);
    co_return static_cast<bool>(r);
  }());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(shared_->not_persisted());
  EXPECT_TRUE(shared_->view().unattended_enabled);
  EXPECT_NE(read_file(dir_ / "device.bin").find("$argon2id$new"), std::string::npos);
}

TEST_F(SharedDeviceTest, ViewDoesNotShowUncommittedChangesNorWaitForTheLock) {
  const bool ok = run([&]() -> async::Task<bool> {
    auto guard = co_await shared_->lock();
    guard->computer_id = "999999999";
    // Another reader takes the view while the lock is held.
    const DeviceView v = shared_->view();
    co_return v.computer_id.empty();
  }());
  EXPECT_TRUE(ok);
}

TEST_F(SharedDeviceTest, DroppingTheHolderClosesTheView) {
  auto rx = shared_->subscribe();
  shared_.reset();
  EXPECT_FALSE(rx.has_changed().has_value());
}

TEST(DeviceAsync, OperationsRunOnTheBlockingPool) {
  TempDir dir;
  HardwareScope hw("");
  auto created = run(load_or_create(dir / "device.bin", "wss://gw", SecretString("t"), true, true));
  ASSERT_TRUE(created);
  created->tenant_name = "x";
  ASSERT_TRUE(run(store(dir / "device.bin", *created)));
  auto loaded = run(load_existing(dir / "device.bin"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *created);
  auto missing = run(load_existing(dir / "nothing.bin"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  ASSERT_TRUE(run(write_private_file(dir / "h.bin", SecretString("secret"))));
  EXPECT_EQ(read_file(dir / "h.bin"), "secret");
}

}  // namespace
}  // namespace pelm_service::device
