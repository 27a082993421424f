#include "linux-host/facilities/wayland/compositor_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace linux_host::wayland {

bool write_all(int fd, const std::string& data, std::chrono::milliseconds stall) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t w =
        ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, 1 << 16));
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void PasteWriters::start(int fd, std::string bytes, std::function<void(bool ok)> done) {
  std::erase_if(writers_, [](Writer& w) {
    if (!w.ended->load()) return false;
    w.thread.join();
    return true;
  });
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([fd, ended, bytes = std::move(bytes), done = std::move(done)] {
    const bool ok = write_all(fd, bytes);
    ::close(fd);
    if (done) done(ok);
    ended->store(true);
  });
  writers_.push_back(Writer{std::move(writer), std::move(ended)});
}

void PasteWriters::join_all() {
  for (auto& w : writers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  writers_.clear();
}

}  // namespace linux_host::wayland
