#include "pelm-agent/src/clipboard/fileclip_session/io_worker.hpp"

#include <pthread.h>

namespace pelm_agent::clipboard::fileclip_session {

IoWorker::IoWorker() {
  thread_ = std::thread([shared = shared_] {
    pthread_setname_np(pthread_self(), "pelm-fileclip-i");  // "pelm-fileclip-io", cut to 15 bytes
    for (;;) {
      IoJob job;
      {
        std::unique_lock lock(shared->mu);
        shared->cv.wait(lock, [&] { return !shared->queue.empty() || shared->stopped; });
        if (shared->queue.empty()) return;
        job = std::move(shared->queue.front());
        shared->queue.pop_front();
      }
      job(shared->cancel);
    }
  });
}

IoWorker::~IoWorker() { shutdown(); }

bool IoWorker::submit(IoJob job) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stopped) {
      shared_->queue.push_back(std::move(job));
      shared_->cv.notify_one();
      return true;
    }
  }
  job = nullptr;
  return false;
}

void IoWorker::drop_lease(Lease lease) {
  if (!lease) return;
  auto slot = std::make_shared<Lease>(std::move(lease));
  submit([slot](const std::atomic<bool>&) { slot->reset(); });
  // When the worker is stopped the job (and with it the lease) is dropped
  // here.
}

void IoWorker::shutdown() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    shared_->cancel = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelm_agent::clipboard::fileclip_session
