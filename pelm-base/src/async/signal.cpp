#include "pelm-base/src/async/signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <mutex>

namespace pelm_base::async {

namespace asio = boost::asio;

struct Signals::State : std::enable_shared_from_this<Signals::State> {
  explicit State(const Executor& ex) : strand(asio::make_strand(ex)), set(strand) {}

  void arm() {
    set.async_wait([self = shared_from_this()](boost::system::error_code ec, int signo) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        self->pending.push_back(signo);
        self->waiters.wake_all();
      }
      self->arm();
    });
  }

  asio::strand<Executor> strand;
  asio::signal_set set;  // touched only on the strand after start
  std::mutex mu;
  std::deque<int> pending;
  detail::WaitList waiters;
};

std::expected<Signals, std::error_code> Signals::listen(const Executor& ex,
                                                        std::initializer_list<int> signals) {
  auto st = std::make_shared<State>(ex);
  for (int s : signals) {
    boost::system::error_code ec;
    st->set.add(s, ec);
    if (ec) return std::unexpected(std::error_code(ec));
  }
  // Arm on the strand so that the set is never used from two threads.
  asio::post(st->strand, [st] { st->arm(); });
  return Signals(std::move(st));
}

Signals& Signals::operator=(Signals&& o) noexcept {
  if (this != &o) {
    stop();
    st_ = std::move(o.st_);
  }
  return *this;
}

Signals::~Signals() { stop(); }

void Signals::stop() {
  if (!st_) return;
  asio::post(st_->strand, [st = st_] {
    boost::system::error_code ec;
    st->set.clear(ec);
    st->set.cancel(ec);
  });
  st_.reset();
}

std::optional<int> Signals::try_recv() { return source().try_take(); }

std::optional<int> Signals::Source::try_take() {
  std::lock_guard lock(st->mu);
  if (st->pending.empty()) return std::nullopt;
  int s = st->pending.front();
  st->pending.pop_front();
  return s;
}

detail::Subscription Signals::Source::subscribe(const std::shared_ptr<detail::Waker>& w,
                                                const Executor&) {
  return detail::Subscription(st->shared_from_this(), &st->mu, &st->waiters, w);
}

}  // namespace pelm_base::async
