// The service's local IPC endpoint: directory rules, stale and live sockets,
// and the secured listener.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/src/runtime/endpoint.hpp"

namespace pelm_service::runtime {
namespace {

namespace fs = std::filesystem;
namespace async = pelm_base::async;
using namespace std::chrono_literals;

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/pelm-endpoint-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string socket_path(const std::string& dir = "run") const {
    return (root_ / dir / "agent-v1.sock").string();
  }

  Result<void> prepare(const std::string& path,
                       ipc::macos::EndpointReach reach = ipc::macos::EndpointReach::every_account) {
    auto r = rt_.block_on(prepare_ipc_endpoint(path, reach));
    if (!r) return std::unexpected(r.error());
    listeners_.push_back(std::move(*r));
    return {};
  }

  // A bound socket file; listening or not.
  int bind_socket(const std::string& path, bool listening, int backlog = 16) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, backlog), 0);
    }
    fds_.push_back(fd);
    return fd;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(1, "ep-test")};
  fs::path root_;
  std::vector<int> fds_;
  std::vector<pelm_rmm_proto::framing::LocalListener> listeners_;
};

// Connects to the socket at `path` as `uid`/`gid` in a child process (with
// no supplementary group): 0 when connected, else the errno.
int connect_as(const std::string& path, uid_t uid, gid_t gid) {
  int result[2];
  if (::pipe(result) != 0) return errno;
  const pid_t child = ::fork();
  if (child == 0) {
    int err = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      err = errno;
    } else {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) err = errno;
    }
    (void)!::write(result[1], &err, sizeof(err));
    ::_exit(0);
  }
  ::close(result[1]);
  int err = -1;
  if (::read(result[0], &err, sizeof(err)) != sizeof(err)) err = -1;
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  return err;
}

TEST_F(EndpointTest, MachineModeSocketIsOpenToAnAccountOutsideStaff) {
  // Debian's accounts are not in "staff": an account in no group but its own
  // reaches the machine service's socket; the peer checks decide the rest.
  auto account = pelm_test_support::TestAccount::create("endpoint");
  if (!account && ::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  if (!account) PELM_SKIP_OR_FAIL_UNDER_CI() << "useradd failed";
  const auto path = socket_path();
  ASSERT_TRUE(prepare(path, ipc::macos::EndpointReach::every_account));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  // A missing directory is created with mode 0755.
  EXPECT_EQ(mode_of(root_ / "run"), 0755u);
  EXPECT_EQ(connect_as(path, account->uid(), account->gid()), 0);
}

TEST_F(EndpointTest, UserModeSocketBelongsToTheUserAlone) {
  auto user = pelm_test_support::TestAccount::create("epuser");
  auto other = pelm_test_support::TestAccount::create("epother");
  if ((!user || !other) && ::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
  if (!user || !other) PELM_SKIP_OR_FAIL_UNDER_CI() << "useradd failed";
  // The user-mode service runs as the user, in a directory of the user's.
  const fs::path dir = root_ / "home";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), user->uid(), user->gid()), 0);
  ::chmod(dir.c_str(), 0755);
  const std::string path = (dir / "agent-v1.sock").string();
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::string text;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0) {
      text = "cannot drop privileges";
    } else {
      async::Runtime rt{async::RuntimeOptions::current_thread()};
      auto r = rt.block_on(prepare_ipc_endpoint(path, ipc::macos::EndpointReach::owner_only));
      text = r ? "ok" : r.error().to_string();
      // The listener stays bound in this process until it ends.
    }
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(result[0], buf, sizeof(buf))) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(text, "ok");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user->uid());
  EXPECT_EQ(connect_as(path, other->uid(), other->gid()), EACCES);
}

TEST_F(EndpointTest, DirectoryRules) {
  // An existing directory keeps its mode, however narrow: the socket may sit
  // in the device folder, which stays closed.
  struct Case {
    const char* name;
    mode_t mode;  // 0: a symbolic link to a good directory
    bool ok;
    mode_t after;
  };
  const Case cases[] = {
      {"device-folder", 0700, true, 0700},   {"exact", 0755, true, 0755},
      {"narrow-other", 0751, true, 0751},    {"group-writable", 0775, false, 0775},
      {"other-writable", 0757, false, 0757}, {"link", 0, false, 0},
  };
  fs::create_directory(root_ / "target");
  ::chmod((root_ / "target").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    if (c.mode == 0) {
      fs::create_directory_symlink(root_ / "target", dir);
    } else {
      fs::create_directory(dir);
      ::chmod(dir.c_str(), c.mode);
    }
    auto r = prepare(socket_path(c.name));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), kUnsafeIpcDirectory);
    }
    if (c.mode != 0) {
      EXPECT_EQ(mode_of(dir), c.after);
    }
  }
}

TEST_F(EndpointTest, DirectoryOwnedByAnotherUserIsRefused) {
  const fs::path dir = root_ / "run";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = prepare(socket_path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kUnsafeIpcDirectory);
}

TEST_F(EndpointTest, WhatLiesAtThePath) {
  fs::create_directory(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0755);
  const auto path = socket_path();

  // A regular file.
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  auto file = prepare(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), kEndpointNotSocket);
  fs::remove(path);

  // A socket of another user.
  bind_socket(path, true);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto foreign = prepare(path);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), kEndpointForeignSocket);
  fs::remove(path);

  // A leftover of a crashed run: bound, nobody listening; removed.
  bind_socket(path, false);
  ASSERT_TRUE(prepare(path));
  EXPECT_EQ(mode_of(path), 0666u);
}

TEST_F(EndpointTest, LiveSocketOfAnotherProcessIsKept) {
  fs::create_directory(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0755);
  const auto path = socket_path();
  // The other instance is a process of its own that listens and accepts.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
    ::listen(fd, 16);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto r = prepare(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kEndpointOwned);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(EndpointTest, FullBacklogCountsAsAnsweringPeer) {
  fs::create_directory(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0755);
  const auto path = socket_path();
  // A listener that never accepts, its backlog filled: a new connect fails
  // at once with EAGAIN instead of staying pending.
  bind_socket(path, true, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (int i = 0; i < 64; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds_.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EAGAIN) {
      break;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = prepare(path);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kEndpointOwned);
  EXPECT_GE(took, 200ms);  // it waited for the peer up to the probe's limit
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace pelm_service::runtime
