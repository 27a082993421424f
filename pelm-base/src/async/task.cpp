#include "pelm-base/src/async/task.hpp"

#include <algorithm>
#include <atomic>

#include "pelm-base/src/log/log.hpp"

namespace pelm_base::async {

namespace {

std::optional<std::string> message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    if (s != nullptr) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

JoinError JoinError::cancelled(TaskId id) { return JoinError(id, nullptr, std::nullopt); }

namespace {
std::atomic<bool> g_panics_abort{false};
}  // namespace

void set_panics_abort(bool on) { g_panics_abort.store(on); }
bool panics_abort() { return g_panics_abort.load(std::memory_order_relaxed); }

JoinError JoinError::panicked(TaskId id, std::exception_ptr payload) {
  auto message = message_of(payload);
  return JoinError(id, std::move(payload), std::move(message));
}

std::string JoinError::to_string() const {
  std::string out = "task " + std::to_string(id_);
  if (!payload_) {
    out += " was cancelled";
  } else if (!message_) {
    out += " panicked";
  } else {
    out += " panicked with message ";
    log::append_quoted(out, *message_);
  }
  return out;
}

namespace detail {

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mu);
  return finished_;
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(mu);
  return abort_requested_;
}

void TaskCore::abort() {
  std::shared_ptr<AbortTarget> target;
  {
    std::lock_guard lock(mu);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    target = abort_target_;
  }
  if (target) target->abort(shared_from_this());
}

void TaskCore::set_abort_target(std::shared_ptr<AbortTarget> target) {
  std::lock_guard lock(mu);
  abort_target_ = std::move(target);
}

bool TaskCore::attach_to_set(std::weak_ptr<JoinSetState> set) {
  std::lock_guard lock(mu);
  if (finished_) return false;
  set_ = std::move(set);
  return true;
}

Subscription TaskCore::subscribe(const std::shared_ptr<Waker>& waker) {
  return Subscription(shared_from_this(), &mu, &waiters_, waker);
}

void TaskCore::finish() {
  std::shared_ptr<JoinSetState> set;
  {
    std::lock_guard lock(mu);
    if (finished_) return;
    finished_ = true;
    abort_target_.reset();
    set = set_.lock();
    waiters_.wake_all();
  }
  if (set) set->member_done(shared_from_this());
}

void JoinSetState::add(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lock(mu_);
    running_.push_back(core);
  }
  if (!core->attach_to_set(weak_from_this())) member_done(core);
}

void JoinSetState::member_done(const std::shared_ptr<TaskCore>& core) {
  std::lock_guard lock(mu_);
  auto it = std::find(running_.begin(), running_.end(), core);
  if (it == running_.end()) return;
  running_.erase(it);
  done_.push_back(core);
  waiters_.wake_all();
}

std::shared_ptr<TaskCore> JoinSetState::pop_done() {
  std::lock_guard lock(mu_);
  if (done_.empty()) return nullptr;
  auto c = std::move(done_.front());
  done_.erase(done_.begin());
  return c;
}

std::size_t JoinSetState::size() const {
  std::lock_guard lock(mu_);
  return running_.size() + done_.size();
}

void JoinSetState::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> cores;
  {
    std::lock_guard lock(mu_);
    cores = running_;
  }
  for (auto& c : cores) c->abort();
}

Subscription JoinSetState::subscribe(const std::shared_ptr<Waker>& waker) {
  return Subscription(shared_from_this(), &mu_, &waiters_, waker);
}

}  // namespace detail
}  // namespace pelm_base::async
