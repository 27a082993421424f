// The readers of AT-SPI answers on messages as an application may send
// them: the shapes the protocol gives, and the same members of other types,
// which are passed over without losing what follows them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>

#include "linux-host/facilities/atspi/answers.hpp"

namespace linux_host::accessibility::live::answers {
namespace {

// A sealed message whose body `fill` appends, read from its start.
class Answer {
 public:
  explicit Answer(const std::function<int(sd_bus_message*)>& fill) {
    int fds[2] = {-1, -1};
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[1];
    EXPECT_GE(sd_bus_set_fd(bus_, fds[0], fds[0]), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_message_new_signal(bus_, &m_, "/a", "a.b", "C"), 0);
    EXPECT_GE(fill(m_), 0);
    EXPECT_GE(sd_bus_message_seal(m_, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m_, 1), 0);
  }
  ~Answer() {
    sd_bus_message_unref(m_);
    sd_bus_close_unref(bus_);  // nothing to flush: no peer ever answers
    ::close(fd_);
  }
  sd_bus_message* get() const { return m_; }

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_message* m_ = nullptr;
  int fd_ = -1;
};

TEST(AtspiAnswers, TheProtocolsShapesReadBack) {
  Answer list([](sd_bus_message* m) {
    return sd_bus_message_append(m, "a(so)", 2, ":1.4", "/a/1", ":1.4", "/a/2");
  });
  const auto refs = read_reference_array(list.get());
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[1].bus, ":1.4");
  EXPECT_EQ((*refs)[1].path, "/a/2");

  Answer states([](sd_bus_message* m) { return sd_bus_message_append(m, "au", 2, 0x2u, 0x1u); });
  EXPECT_EQ(read_states(states.get()), (std::uint64_t{1} << 32) | 2u);

  Answer extents(
      [](sd_bus_message* m) { return sd_bus_message_append(m, "(iiii)", -5, 7, 30, 40); });
  const auto rect = read_extents(extents.get());
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->origin.x, -5);
  EXPECT_EQ(rect->size.height, 40);

  Answer event(
      [](sd_bus_message* m) { return sd_bus_message_append(m, "siiv", "focused", 1, 0, "i", 0); });
  const EventDetail detail = read_event_detail(event.get());
  EXPECT_EQ(detail.kind, "focused");
  EXPECT_EQ(detail.detail1, 1);
}

// A Name that is no text is passed over; the members after it still count.
TEST(AtspiAnswers, PropertiesOfAnotherTypeLoseNothingAfterThem) {
  Answer basics([](sd_bus_message* m) {
    return sd_bus_message_append(m, "a{sv}", 4, "Name", "i", 3, "Description", "s", "the button",
                                 "Parent", "s", "not a reference", "AccessibleId", "s", "ok-1");
  });
  const Basics b = read_basics(basics.get());
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.description, "the button");
  EXPECT_FALSE(b.parent.has_value());
  EXPECT_EQ(b.identifier, "ok-1");

  // Each reader given another answer reads nothing.
  Answer other([](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7u); });
  EXPECT_FALSE(read_string(other.get()).has_value());
  EXPECT_FALSE(read_reference_array(other.get()).has_value());
  EXPECT_FALSE(read_extents(other.get()).has_value());
  EXPECT_FALSE(read_int_property(other.get()).has_value());
  EXPECT_FALSE(read_boolean(other.get()).has_value());
  EXPECT_EQ(read_states(other.get()), 0u);
  EXPECT_TRUE(read_string_set(other.get()).empty());
  EXPECT_EQ(read_event_detail(other.get()).kind, "");
  EXPECT_EQ(read_uint(other.get()), 7u);
}

}  // namespace
}  // namespace linux_host::accessibility::live::answers
