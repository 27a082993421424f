// A bus object in a state that makes sd-bus messages, for the targets that
// build D-Bus messages from their input; it never talks to anyone.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include "fuzz/fuzz_check.hpp"

namespace pelm_fuzz {

inline sd_bus* message_bus() {
  static sd_bus* bus = [] {
    int pair[2];
    PELM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    sd_bus* b = nullptr;
    PELM_FUZZ_CHECK(sd_bus_new(&b) >= 0);
    PELM_FUZZ_CHECK(sd_bus_set_fd(b, pair[0], pair[0]) >= 0);
    PELM_FUZZ_CHECK(sd_bus_start(b) >= 0);
    return b;
  }();
  return bus;
}

}  // namespace pelm_fuzz
