// The real worker executable (zedeviv started as "worker") answering a query
// of a test that plays the service on a listening socket: the storage report
// on a machine whose root file system is also bind-mounted elsewhere, as
// containers, chroots and systemd's BindPaths do, in a mount namespace of
// the worker's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "linux-host/facilities/proc_sys/host.hpp"
#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"

namespace {

namespace hw = linux_host::hardware;
namespace process = pelm_base::process;
namespace json = pelm_base::json;
namespace proto = pelm_rmm_proto;
using namespace std::chrono_literals;

// A listening Unix socket at `path`; -1 when it cannot be made.
int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connection of the first client within `limit`; -1 without one.
int accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

struct Volume {
  std::string bsd_name;
  std::string label;  // "" without one
  bool is_startup = false;
};

std::vector<Volume> volumes_of(const json::Value& storage) {
  std::vector<Volume> out;
  const auto* disks = storage.if_object()->find("disks");
  for (const auto& disk : *disks->if_array()) {
    for (const auto& part : *disk.if_object()->find("partitions")->if_array()) {
      for (const auto& l : *part.if_object()->find("logical_disks")->if_array()) {
        const auto& o = *l.if_object();
        Volume v;
        if (const auto* n = o.find("bsd_name")) v.bsd_name = n->as_string();
        if (const auto* n = o.find("label")) v.label = n->as_string();
        v.is_startup = *o.find("is_startup")->if_bool();
        out.push_back(std::move(v));
      }
    }
  }
  return out;
}

TEST(WorkerProcess, StorageReportKeepsTheStartupVolumeBesideBindMounts) {
  ASSERT_EQ(::geteuid(), 0u) << "a mount namespace of its own needs root";
  // The machine's startup volume: the device mounted at "/".
  const auto mounts = hw::LinuxHost("/").mounts();
  ASSERT_TRUE(mounts);
  ASSERT_TRUE(std::ranges::any_of(*mounts, [](const auto& m) {
    return m.on == "/" && m.from.starts_with("/dev/");
  })) << "no device is mounted at / on this machine";

  pelm_base::test_support::TempDir dir("pelm-worker-bind");
  const std::string socket_path = (dir / "service.sock").string();
  pelm_base::fs::Fd listener(listen_at(socket_path));
  ASSERT_TRUE(listener) << std::strerror(errno);
  // A folder of the root file system and the root itself, each bound
  // elsewhere after "/" (so they come later in the mount table); the names
  // would be the labels of the volume they stand for.
  std::filesystem::create_directories(dir / "usr-view");
  std::filesystem::create_directories(dir / "root-view");
  const std::string script =
      "set -e; mount --bind /usr \"$1\"; mount --bind / \"$2\"; shift 2; exec \"$@\"";
  process::Command cmd("/usr/bin/unshare");
  cmd.args({"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
            (dir / "usr-view").string(), (dir / "root-view").string(), PELM_ZEDEVIV_BINARY,
            "worker", "--service-endpoint", socket_path, "--task-id", "t-bind"})
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Inherit);
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().to_string();

  pelm_base::fs::Fd link(accept_within(listener.get(), 30000ms));
  listener.reset();
  ASSERT_TRUE(link) << "the worker did not connect";
  auto hello = rmm_test::recv_frame_fd(link.get());
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, R"({"type":"worker_hello","protocol_version":1,"task_id":"t-bind"})");
  ASSERT_TRUE(rmm_test::send_frame_fd(
      link.get(), R"({"type":"rmm_task","task_id":"t-bind","kind":"report.storage"})"));
  auto answer = rmm_test::recv_frame_fd(link.get(), 60000ms);
  link.reset();
  ASSERT_TRUE(answer) << "no result from the worker";
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), std::optional<int>(0)) << status->to_string();

  auto frame = proto::read_worker_frame(rmm_test::parse(*answer));
  ASSERT_TRUE(frame) << *answer;
  const auto* result = frame->get_if<proto::RmmResult>();
  ASSERT_NE(result, nullptr) << *answer;
  ASSERT_TRUE(result->result.is_ok() && result->result.payload) << *answer;
  const auto volumes = volumes_of(*result->result.payload);
  // One startup volume, the one at "/" (no label); the bind mounts are no
  // volumes and name none.
  int startups = 0;
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.bsd_name);
    EXPECT_NE(v.label, "usr-view");
    EXPECT_NE(v.label, "root-view");
    if (v.is_startup) {
      ++startups;
      EXPECT_EQ(v.label, "");
    }
  }
  EXPECT_EQ(startups, 1) << *answer;
}

}  // namespace
