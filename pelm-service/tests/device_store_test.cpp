#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "device_test_util.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/device/temporaries.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace pelm_service::device {
namespace {

using namespace device_testing;
using pelm_base::secret::SecretString;

constexpr const char* kUuid = "4C4C4544-0042-3510-8050-B4C04F4E3432";
constexpr const char* kHwid = "firmware:4c4c4544-0042-3510-8050-b4c04f4e3432";

class DeviceStore : public ::testing::Test {
 protected:
  DeviceStore() : hardware_(std::string("  ") + kUuid + "\n") {}
  std::filesystem::path device() const { return dir_ / "state" / "device.bin"; }
  std::string file_text() const { return read_file(device()); }
  void put(const std::string& json) {
    std::filesystem::create_directories(device().parent_path());
    ::chmod(device().parent_path().c_str(), 0700);
    write_file(device(), json);
  }
  static std::string enrolled_json(const std::string& hwid = kHwid) {
    return std::string(R"({"version":3,"machine_enrollment_id":")") + kEnrollmentId +
           R"(","machine_credential":")" + kCredential + R"(","hwid":")" + hwid + R"(","swid":")" +
           kSwid +
           R"(","gateway_url":"wss://old.example","gateway_locked":true,)"
           R"("computer_id":"123456789","tenant_id":"t1","tenant_name":"T",)"
           R"("unattended_hash":"$argon2id$x"})";
  }
  static std::string unenrolled_json(const std::string& extra = "") {
    return std::string(R"({"version":3,"hwid":")") + kHwid + R"(","swid":")" + kSwid +
           R"(","gateway_url":"wss://old.example","gateway_locked":false)" + extra + "}";
  }

  TempDir dir_;
  HardwareScope hardware_;
};

TEST_F(DeviceStore, MissingFileIsCreatedPrivateAndReadBack) {
  auto r = load_or_create_blocking(device(), "wss://gw.example", SecretString(), true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(device()), 0600u);
  EXPECT_EQ(mode_of(device().parent_path()), 0700u);
  EXPECT_EQ(r->hwid, kHwid);
  EXPECT_EQ(r->swid.size(), 36u);
  EXPECT_EQ(r->gateway_url, "wss://gw.example");
  EXPECT_TRUE(r->gateway_locked);
  EXPECT_FALSE(r->registration_token_locked);
  const std::string text = file_text();
  EXPECT_TRUE(text.starts_with("{\"version\":3,\"machine_enrollment_id\":\"\"")) << text;
  EXPECT_EQ(text.find("\"state\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto again = load_existing_blocking(device());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Nothing but the file is left in the directory.
  EXPECT_EQ(entries(device().parent_path()), std::vector<std::string>{"device.bin"});
}

TEST_F(DeviceStore, CreationWithTokenLocksIt) {
  auto r = load_or_create_blocking(device(), "wss://gw", SecretString("tok-1"), false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->registration_token.expose(), "tok-1");
  EXPECT_TRUE(r->registration_token_locked);
}

TEST_F(DeviceStore, CreationWithEmptyGatewayFailsAndWritesNothing) {
  auto r = load_or_create_blocking(device(), "", SecretString(), false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "device record failed validation: registration gateway is malformed");
  EXPECT_FALSE(std::filesystem::exists(device()));
}

TEST_F(DeviceStore, WithoutPlatformUuidTheIdentityIsGeneratedAndNeverReplacesAStoredOne) {
  hardware_->set("");
  auto created = load_or_create_blocking(device(), "wss://gw", SecretString(), false, false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->hwid.starts_with("generated:")) << created->hwid;

  std::filesystem::remove(device());
  put(enrolled_json());
  const std::string before = file_text();
  auto r = load_or_create_blocking(device(), "wss://gw", SecretString(), false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hwid, kHwid);
  EXPECT_TRUE(r->enrolled());
  EXPECT_EQ(file_text(), before);
}

TEST_F(DeviceStore, AnotherMachinesFileForgetsTheEnrolment) {
  auto log = LogRecorder::install();
  put(enrolled_json("firmware:other-machine"));
  auto r =
      load_or_create_blocking(device(), "wss://new.example", SecretString("tok-2"), true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(log->count("the device file is another machine's; registering as a new device"), 1u);
  EXPECT_NE(log->all().find("stored=\"firmware:other-machine\""), std::string::npos) << log->all();
  EXPECT_FALSE(r->enrolled());
  EXPECT_TRUE(r->machine_credential.empty());
  EXPECT_TRUE(r->computer_id.empty());
  EXPECT_TRUE(r->tenant_id.empty());
  EXPECT_EQ(r->unattended_hash.expose(), "$argon2id$x");
  EXPECT_EQ(r->gateway_url, "wss://old.example");  // not replaced: no explicit gateway
  EXPECT_NE(r->swid, kSwid);
  EXPECT_EQ(r->hwid, kHwid);
  EXPECT_EQ(r->registration_token.expose(), "tok-2");
  EXPECT_TRUE(r->registration_token_locked);
  auto disk = load_existing_blocking(device());
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, *r);
  pelm_base::log::reset_for_tests();
}

TEST_F(DeviceStore, ExistingRecordRules) {
  struct Case {
    std::string name;
    std::string file;
    std::string gateway;
    std::string token;
    bool locked, replace;
    bool rewritten;
    std::string want_gateway;
    bool want_locked;
    std::string want_token;
  };
  const std::vector<Case> cases = {
      {"enrolled keeps everything", enrolled_json(), "wss://new", "tok", false, true, false,
       "wss://old.example", true, ""},
      {"unenrolled replace with other gateway", unenrolled_json(), "wss://new", "", true, true,
       true, "wss://new", true, ""},
      {"unenrolled replace with other lock only", unenrolled_json(), "wss://old.example", "", true,
       true, true, "wss://old.example", true, ""},
      {"unenrolled same gateway and lock", unenrolled_json(), "wss://old.example", "", false, true,
       false, "wss://old.example", false, ""},
      {"unenrolled without replace keeps its own", unenrolled_json(), "wss://new", "", true, false,
       false, "wss://old.example", false, ""},
      {"unenrolled token is taken and stored", unenrolled_json(), "wss://old.example", "tok-3",
       false, false, true, "wss://old.example", false, "tok-3"},
  };
  for (const auto& c : cases) {
    put(c.file);
    struct stat before {};
    ASSERT_EQ(::stat(device().c_str(), &before), 0);
    const std::string text_before = file_text();
    auto r =
        load_or_create_blocking(device(), c.gateway, SecretString(c.token), c.locked, c.replace);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    struct stat after {};
    ASSERT_EQ(::stat(device().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(file_text(), text_before) << c.name;
    }
    EXPECT_EQ(r->gateway_url, c.want_gateway) << c.name;
    EXPECT_EQ(r->gateway_locked, c.want_locked) << c.name;
    EXPECT_EQ(r->registration_token.expose(), c.want_token) << c.name;
    if (!c.want_token.empty()) {
      EXPECT_TRUE(r->registration_token_locked) << c.name;
    }
    auto disk = load_existing_blocking(device());
    ASSERT_TRUE(disk);
    EXPECT_EQ(*disk, *r) << c.name;
  }
}

TEST_F(DeviceStore, OlderVersionsAreRepairedInMemoryOnly) {
  put(std::string(R"({"version":2,"state":"pending","machine_enrollment_id":")") + kEnrollmentId +
      R"(","machine_credential":")" + kCredential + R"(","hwid":")" + kHwid + R"(","swid":")" +
      kSwid + R"(","gateway_url":"wss://gw"})");
  auto v2 = load_existing_blocking(device());
  ASSERT_TRUE(v2) << v2.error().to_string();
  EXPECT_FALSE(v2->enrolled());
  EXPECT_TRUE(v2->machine_credential.empty());

  const std::string v1 = std::string(R"({"version":1,"machine_enrollment_id":")") + kEnrollmentId +
                         R"(","machine_credential":")" + std::string(64, 'a') + R"("})";
  put(v1);
  auto r = load_existing_blocking(device());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->hwid, kHwid);
  EXPECT_EQ(r->swid.size(), 36u);
  EXPECT_TRUE(r->enrolled());
  EXPECT_EQ(file_text(), v1);
}

TEST_F(DeviceStore, CorruptFilesAreReportedAndNeverReplaced) {
  struct Case {
    std::string text;
    DeviceError::Kind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {unenrolled_json() + " x", DeviceError::Kind::InvalidRecord, "invalid device record: "},
      {unenrolled_json(R"(,"swid":"x")"), DeviceError::Kind::InvalidRecord,
       "invalid device record: duplicate field `swid`"},
      {R"({"hwid":"a:b"})", DeviceError::Kind::FailedValidation,
       "device record failed validation: unsupported version 0"},
      {"", DeviceError::Kind::InvalidRecord, "invalid device record: "},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = load_or_create_blocking(device(), "wss://gw", SecretString("tok"), false, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_EQ(file_text(), c.text);
  }
}

TEST_F(DeviceStore, AnOversizedFileIsRefusedWithoutBeingReadWhole) {
  // A valid record padded past the cap (JSON allows the blanks).
  const std::string padded = unenrolled_json() + std::string(kMaxDeviceFileBytes, ' ');
  put(padded);
  auto r = load_existing_blocking(device());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::InvalidRecord);
  EXPECT_EQ(r.error().to_string(), "invalid device record: " + device().string() +
                                       " is larger than " + std::to_string(kMaxDeviceFileBytes) +
                                       " bytes");
  EXPECT_EQ(file_text(), padded);
  // At the cap it is still read.
  put(unenrolled_json() + std::string(kMaxDeviceFileBytes - unenrolled_json().size(), ' '));
  EXPECT_TRUE(load_existing_blocking(device()));
}

TEST_F(DeviceStore, StartRemovesTemporariesThatAKilledWriterLeft) {
  put(enrolled_json());
  const auto dir = device().parent_path();
  // What writers killed between writing and renaming leave: the device
  // store's and the generic writer's temporaries of device.bin and of the
  // hand-over file, each with the credential.
  const std::vector<std::string> stale{
      ".device.bin.tmp-0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
      ".device.bin.0123456789abcdef.tmp",
      ".handover.bin.tmp-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
  };
  for (const auto& name : stale) write_file(dir / name, enrolled_json());
  // Names that only look alike stay; so does the temporary of a writer that
  // is still at work (it holds its lock).
  const std::vector<std::string> kept{".device.bin.tmp-not-a-uuid", "device.bin.tmp", ".other.tmp"};
  for (const auto& name : kept) write_file(dir / name, "x");
  const std::string busy = ".device.bin.tmp-11111111-2222-4333-8444-555555555555";
  write_file(dir / busy, enrolled_json());
  const int writer = ::open((dir / busy).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int held = pelm_base::fs::lock_temporary(writer);
  ASSERT_GE(held, 0);

  auto r = load_or_create_blocking(device(), "wss://gw.example", SecretString(), true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> expected{"device.bin", busy};
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  auto left = entries(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  ::close(held);
  ::close(writer);
  // Once its writer is gone, the next start removes it too.
  ASSERT_TRUE(load_or_create_blocking(device(), "wss://gw.example", SecretString(), true, false));
  EXPECT_FALSE(std::filesystem::exists(dir / busy));
}

// Each private file written through a temporary (the device file, the
// hand-over file, the update intent) loses what a writer killed before its
// rename left, in either temporary style, at the next start; the temporary
// of a writer that still runs and names that only look alike stay.
TEST_F(DeviceStore, StartRemovesWhatKilledWritersLeftOfEveryPrivateFile) {
  put(enrolled_json());
  const auto dir = device().parent_path();
  std::filesystem::create_directories(dir / "updates");
  const auto files = replaced_private_files(device());
  ASSERT_EQ(files, (std::vector<std::filesystem::path>{device(), dir / "handover.bin",
                                                       dir / "updates" / "intent.json"}));
  // A child opens and locks a temporary as the writers do, fills it with the
  // credential and is killed before the rename.
  const std::string secret = enrolled_json();
  auto killed_writer = [&](const std::filesystem::path& temp) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || pelm_base::fs::lock_temporary(fd) < 0) ::_exit(1);
      if (::write(fd, secret.data(), secret.size()) != static_cast<ssize_t>(secret.size())) {
        ::_exit(1);
      }
      ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << temp;
  };
  std::vector<std::filesystem::path> stale;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    stale.push_back(file.parent_path() / pelm_base::fs::temporary_name(name, "0123456789abcdef"));
    stale.push_back(file.parent_path() /
                    ("." + name + ".tmp-0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
  }
  for (const auto& temp : stale) killed_writer(temp);
  const std::vector<std::filesystem::path> kept{
      dir / "updates" / ".intent.json.tmp", dir / "updates" / "intent.json.0123456789abcdef.tmp"};
  for (const auto& path : kept) write_file(path, "x");
  const auto busy =
      dir / "updates" / pelm_base::fs::temporary_name("intent.json", "fedcba9876543210");
  write_file(busy, "{}");
  const int writer = ::open(busy.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int held = pelm_base::fs::lock_temporary(writer);
  ASSERT_GE(held, 0);

  auto r = load_or_create_blocking(device(), "wss://gw.example", SecretString(), true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  for (const auto& temp : stale) EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(busy));
  ::close(held);
  ::close(writer);
  ASSERT_TRUE(load_or_create_blocking(device(), "wss://gw.example", SecretString(), true, false));
  EXPECT_FALSE(std::filesystem::exists(busy));
}

TEST_F(DeviceStore, StoreRefusesAnInvalidRecordBeforeTouchingTheDisk) {
  put(enrolled_json());
  const std::string before = file_text();
  auto r = load_existing_blocking(device());
  ASSERT_TRUE(r);
  r->gateway_url.clear();
  r->forget_registration(false);
  auto stored = store_blocking(device(), *r);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(),
            "device record failed validation: registration gateway is malformed");
  EXPECT_EQ(file_text(), before);

  auto no_parent = store_blocking("device.bin", *load_existing_blocking(device()));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(),
            "device record failed validation: device path has no parent");
  auto bad_name =
      store_blocking(device().parent_path() / "device\xff.bin", *load_existing_blocking(device()));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(),
            "device record failed validation: device filename is invalid");
}

TEST_F(DeviceStore, FailedReplacementLeavesTheOldFileAndNoTemporary) {
  put(enrolled_json());
  const std::string before = file_text();
  auto r = load_existing_blocking(device());
  ASSERT_TRUE(r);
  r->tenant_name = "changed";
  for (const auto point :
       {testing::FailPoint::write, testing::FailPoint::sync, testing::FailPoint::rename}) {
    testing::fail_next(point);
    auto stored = store_blocking(device(), *r);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().to_string(),
              "device storage I/O failed: Input/output error (os error 5)");
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(entries(device().parent_path()), std::vector<std::string>{"device.bin"});
  }
  ASSERT_TRUE(store_blocking(device(), *r));
  EXPECT_NE(file_text().find("\"tenant_name\":\"changed\""), std::string::npos);
  EXPECT_EQ(mode_of(device()), 0600u);
}

TEST_F(DeviceStore, FailedFirstWriteLeavesNothingThatBlocksTheNextStart) {
  for (const auto point :
       {testing::FailPoint::write, testing::FailPoint::sync, testing::FailPoint::link}) {
    testing::fail_next(point);
    auto r = load_or_create_blocking(device(), "wss://gw", SecretString("tok"), false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DeviceError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(device()));
    EXPECT_TRUE(entries(device().parent_path()).empty());
  }
  auto r = load_or_create_blocking(device(), "wss://gw", SecretString("tok"), false, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->registration_token.expose(), "tok");
}

TEST_F(DeviceStore, ConcurrentCreatorsWriteOneFile) {
  // Threads of one process.
  std::vector<DeviceResult<DeviceRecord>> results(
      8, std::unexpected(DeviceError::io(pelm_base::error::OsError::custom(0, ""))));
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = load_or_create_blocking(device(), "wss://gw", SecretString(), false, false);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(entries(device().parent_path()), std::vector<std::string>{"device.bin"});

  // Processes, one of which brings a token: whoever wins, the token is kept.
  std::filesystem::remove(device());
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto r = load_or_create_blocking(device(), "wss://gw", SecretString(i == 3 ? "tok-x" : ""),
                                       false, false);
      ::_exit(r ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto disk = load_existing_blocking(device());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->registration_token.expose(), "tok-x");
  EXPECT_EQ(entries(device().parent_path()), std::vector<std::string>{"device.bin"});
}

TEST_F(DeviceStore, ProtectionIsCheckedOnLoadAndBeforeStore) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::string path = device().string();
  const std::string dir = device().parent_path().string();
  const std::vector<Case> cases = {
      {"other owner", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
       path + " is owned by uid 65534, not uid 0"},
      {"readable by others", [&] { ::chmod(path.c_str(), 0644); },
       path + " has mode 0644; group and others must have no access"},
      {"group readable", [&] { ::chmod(path.c_str(), 0640); },
       path + " has mode 0640; group and others must have no access"},
      {"symbolic link",
       [&] {
         std::filesystem::rename(device(), device().parent_path() / "real.bin");
         std::filesystem::create_symlink("real.bin", device());
       },
       path + " is a symbolic link"},
      {"directory writable by others", [&] { ::chmod(dir.c_str(), 0777); },
       "directory " + dir + " is writable by group or others (mode 0777)"},
      {"directory of another user", [&] { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       "directory " + dir + " is owned by uid 65534, not uid 0"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const auto& c : cases) {
    std::filesystem::remove_all(device().parent_path());
    put(enrolled_json());
    auto record = load_existing_blocking(device());
    ASSERT_TRUE(record);
    c.spoil();
    const std::string before = read_file(device());
    auto loaded = load_existing_blocking(device());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), DeviceError::Kind::FileProtection) << c.name;
    EXPECT_EQ(loaded.error().to_string(), "device file protection failed: " + c.error) << c.name;
    auto created = load_or_create_blocking(device(), "wss://gw", SecretString(), false, false);
    EXPECT_FALSE(created) << c.name;
    auto stored = store_blocking(device(), *record);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().to_string(), "device file protection failed: " + c.error) << c.name;
    EXPECT_EQ(read_file(device()), before) << c.name;
  }
}

// "a/link/../dir": the kernel goes up from the link's target, into a
// directory that nobody judged (here below one that others can write). A
// root process walks the path as the kernel does and refuses the link.
TEST_F(DeviceStore, ALinkThatADotDotLeavesAgainIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root process walks the whole path";
  const std::filesystem::path a = dir_ / "a";
  const std::filesystem::path open = dir_ / "open";
  std::filesystem::create_directories(a / "dir");
  std::filesystem::create_directories(open / "deep");
  std::filesystem::create_directories(open / "dir");
  ::chmod(open.c_str(), 0777);
  std::filesystem::create_directory_symlink(open / "deep", a / "link");
  const std::filesystem::path linked = a / "link" / ".." / "dir" / "device.bin";
  const std::string refusal =
      "device file protection failed: directory " + (a / "link").string() + " is a symbolic link";
  auto created = load_or_create_blocking(linked, "wss://gw", SecretString(), false, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), refusal);
  auto loaded = load_existing_blocking(linked);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), refusal);
  EXPECT_FALSE(std::filesystem::exists(open / "dir" / "device.bin"));
  EXPECT_FALSE(std::filesystem::exists(a / "dir" / "device.bin"));
  // A ".." after a real directory is what it says.
  std::filesystem::create_directories(a / "real");
  EXPECT_TRUE(load_or_create_blocking(a / "real" / ".." / "dir" / "device.bin", "wss://gw",
                                      SecretString(), false, false));
  EXPECT_TRUE(std::filesystem::exists(a / "dir" / "device.bin"));
}

TEST_F(DeviceStore, ASharedDirectoryIsNeitherUsedNorTightened) {
  const std::filesystem::path shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  auto r = load_or_create_blocking(shared / "device.bin", "wss://gw", SecretString(), false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::FileProtection);
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_FALSE(std::filesystem::exists(shared / "device.bin"));
}

TEST_F(DeviceStore, PrivateFileReplacement) {
  const std::filesystem::path target = dir_ / "handover.bin";
  ASSERT_TRUE(write_private_file_blocking(target, "one"));
  ASSERT_TRUE(write_private_file_blocking(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  testing::fail_next(testing::FailPoint::rename);
  EXPECT_FALSE(write_private_file_blocking(target, "three"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"handover.bin"});
}

TEST(HardwareId, DmiSourceUnderTheTestRoot) {
  TempDir root;
  pelm_service::scoped_state::ScopedTestRoot test_root;
  test_root.use(root.path());
  const auto file = pelm_base::paths::system(pelm_base::paths::kFirmwareSystemUuid);
  EXPECT_EQ(DmiHardwareIdSource().platform_uuid(), "");
  EXPECT_TRUE(machine_hardware_id().starts_with("generated:"));
  std::filesystem::create_directories(file.parent_path());
  write_file(file, "  ABCDEF01-0000-1111-2222-333344445555\n", 0400);
  EXPECT_EQ(DmiHardwareIdSource().platform_uuid(), "ABCDEF01-0000-1111-2222-333344445555");
  EXPECT_EQ(machine_hardware_id(), "firmware:abcdef01-0000-1111-2222-333344445555");
  write_file(file, "bad\x01value\n", 0400);
  EXPECT_TRUE(machine_hardware_id().starts_with("generated:"));
}

}  // namespace
}  // namespace pelm_service::device
