// The handle of an RMM worker that runs as a launchd job in a user's GUI
// domain. While it is active the job may be loaded and its job file may
// exist; an orderly removal (terminate_inner) boots the job out, stops the
// proven worker process and deletes the job file. Dropping an active handle
// kills the proven process at once and boots the job out on the thread
// "pelm-rmm-worker-emergency-bootout".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "pelm-service/src/platform/macos_launchd.hpp"

namespace pelm_service::platform::macos_launchd {

class SessionWorker {
 public:
  SessionWorker(std::string label, std::filesystem::path plist_path,
                std::filesystem::path executable, std::string task_id, std::uint32_t uid);
  SessionWorker(SessionWorker&& other) noexcept;
  SessionWorker& operator=(SessionWorker&&) = delete;
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;
  ~SessionWorker();

  // "gui/<uid>/<label>".
  std::string target() const;

  // Boots the job out (5 s), SIGTERM to the proven worker, up to 500 ms for
  // it to go, SIGKILL if it has not, then deletes the job file. A job that
  // launchd neither removed nor reported absent keeps its job file, and the
  // worker stays active: the removal then fails with launchd's error.
  Task<std::expected<void, OsError>> terminate_inner();

  // Sends `signo` to the PID only while it is proven to be this worker.
  std::expected<void, OsError> signal_if_matching(int signo) const;

  std::string label;
  std::filesystem::path plist_path;
  std::filesystem::path executable;
  std::string task_id;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;  // 0 until known
  bool active = true;

 private:
  std::expected<std::optional<linux_host::peer::Pidfd>, OsError> prove() const;
};

}  // namespace pelm_service::platform::macos_launchd
