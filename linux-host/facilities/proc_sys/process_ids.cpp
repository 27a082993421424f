// The listing of /proc, in a unit of its own: a caller that only needs the
// ids (the service's search for its agents) takes none of the readers of a
// process's facts with it.
#include <dirent.h>

#include <cerrno>
#include <cstdlib>

#include "linux-host/facilities/proc_sys/processes.hpp"

namespace linux_host::processes {

std::expected<std::vector<std::uint32_t>, int> pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(errno);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // A list cut short by a failed read is no list of the processes.
      const int failure = errno;
      ::closedir(dir);
      if (failure != 0) return std::unexpected(failure);
      return pids;
    }
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(n, &end, 10);
    if (*end == '\0' && v <= 0xffffffffUL) pids.push_back(static_cast<std::uint32_t>(v));
  }
}

}  // namespace linux_host::processes
