// The file clipboard's file-system worker: one thread "pelm-fileclip-io" per
// session runs jobs strictly in queue order, so no file work ever runs on the
// session loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "pelm-agent/src/clipboard/fileclip_session/staging.hpp"

namespace pelm_agent::clipboard::fileclip_session {

// A job owns everything it needs; it reads the cancel flag to finish early.
using IoJob = std::function<void(const std::atomic<bool>& cancel)>;

struct IoWorkerShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<IoJob> queue;
  bool stopped = false;
  std::atomic<bool> cancel{false};
};

class IoWorker {
 public:
  IoWorker();
  // Shuts down.
  ~IoWorker();
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  // Queues the job; false (the job dropped here) once the worker is stopped.
  bool submit(IoJob job);
  // Drops the lease on the worker, so that removing its directory happens
  // there; dropped here when the worker is stopped.
  void drop_lease(Lease lease);
  // Sets stopped and cancel, lets the queued jobs run (they see the cancel
  // flag) and joins the thread. A second call does nothing.
  void shutdown();

 private:
  std::shared_ptr<IoWorkerShared> shared_ = std::make_shared<IoWorkerShared>();
  std::thread thread_;
};

}  // namespace pelm_agent::clipboard::fileclip_session
