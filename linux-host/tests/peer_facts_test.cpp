#include "linux-host/facilities/proc_sys/peer_facts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pelm-base/src/process/executable.hpp"

namespace {

using namespace linux_host::peer;

TEST(PeerFacts, OwnProcess) {
  const pid_t me = ::getpid();
  auto args = process_arguments(me);
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
  auto exe = process_executable(me);
  ASSERT_TRUE(exe);
  auto resolved = pelm_base::process::running_executable_resolved();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*exe, resolved->string());
  auto uid = process_effective_uid(me);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
}

TEST(PeerFacts, SocketPeerIsTheConnectingProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto cred = socket_peer_credentials(fds[0]);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  auto pidfd = Pidfd::for_socket_peer(fds[0], cred->pid);
  ASSERT_TRUE(pidfd) << pidfd.error().to_string();
  EXPECT_TRUE(pidfd->is_alive());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PeerFacts, PidfdSeesExitAndSignalsOnlyItsProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto pidfd = Pidfd::open(child);
  ASSERT_TRUE(pidfd);
  EXPECT_TRUE(pidfd->is_alive());
  ASSERT_TRUE(pidfd->send_signal(SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(pidfd->is_alive());
  // The process is gone: a signal counts as sent, and no other process
  // with a reused ID can receive it.
  EXPECT_TRUE(pidfd->send_signal(SIGTERM));
  EXPECT_FALSE(process_arguments(child));
  EXPECT_FALSE(process_executable(child));
}

}  // namespace
