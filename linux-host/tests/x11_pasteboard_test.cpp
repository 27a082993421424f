// The pasteboard as the CLIPBOARD selection of a private Xvfb, with xclip as
// the other application: text, images and files both ways, large data
// incrementally both ways, our own writes recognised by the change count and
// by the owner target, and owners or requestors that stop answering.
// Skipped when Xvfb or xclip is missing (a failure when CI is set).
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "linux-host/facilities/x11/x11_pasteboard.hpp"
#include "linux-host/test_doubles/xclip.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

using namespace std::chrono_literals;
namespace pb = linux_host::pasteboard;
using linux_host::display::testing::XvfbServer;
using linux_host::testing::xclip;
using linux_host::testing::xclip_bytes;

constexpr std::string_view kOwner = "com.zedeviv.clipboard.owner-v1";

pb::Bytes noise(std::size_t size, std::uint32_t seed) {
  pb::Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x >> 3);
  }
  return b;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string text_of(const std::optional<pb::Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

class X11Pasteboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!linux_host::testing::have_xclip())
      PELM_SKIP_OR_FAIL_UNDER_CI() << "xclip is not installed";
    std::string why;
    server_ = XvfbServer::start(320, 240, &why);
    if (!server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  }
  std::unique_ptr<pb::X11Pasteboard> board(pb::X11PasteboardOptions o = {}) {
    o.display_name = server_->display_name();
    return std::make_unique<pb::X11Pasteboard>(std::move(o));
  }
  // Copies with xclip and waits until `b` has seen the change.
  void copy(pb::X11Pasteboard& b, const std::vector<std::string>& args, const pb::Bytes& data) {
    const auto before = b.change_count();
    ASSERT_TRUE(xclip(display(), args, &data));
    ASSERT_TRUE(eventually([&] { return b.change_count() != before; }));
  }
  std::optional<pb::Bytes> paste(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-o"};
    all.insert(all.end(), args.begin(), args.end());
    return xclip(display(), all);
  }
  const std::string& display() const { return server_->display_name(); }
  std::optional<XvfbServer> server_;
};

TEST_F(X11Pasteboard, TextAndImagesBothWaysWithOurOwnWriteRecognised) {
  auto b = board();
  ASSERT_TRUE(b->available());
  EXPECT_FALSE(b->length_for_type(pb::kTypeString)) << "nobody owns the clipboard yet";

  copy(*b, {"-i"}, xclip_bytes("Grüße from xclip"));
  EXPECT_EQ(b->length_for_type(pb::kTypeString), std::string("Grüße from xclip").size());
  EXPECT_EQ(text_of(b->data_for_type(pb::kTypeString)), "Grüße from xclip");
  EXPECT_FALSE(b->length_for_type(pb::kTypePng));

  const pb::Bytes png = noise(5000, 1);
  copy(*b, {"-i", "-t", "image/png"}, png);
  EXPECT_EQ(b->data_for_type(pb::kTypePng), png);
  EXPECT_FALSE(b->length_for_type(pb::kTypeString));
  const pb::Bytes tiff = noise(4000, 7);
  copy(*b, {"-i", "-t", "image/tiff"}, tiff);
  EXPECT_EQ(b->data_for_type(pb::kTypeTiff), tiff);
  EXPECT_FALSE(b->length_for_type(pb::kTypePng));
  copy(*b, {"-i", "-t", "text/html"}, xclip_bytes("<b>bold</b>"));
  EXPECT_EQ(text_of(b->data_for_type(pb::kTypeHtml)), "<b>bold</b>");
  // HTML as some browsers offer it: UTF-16 with a byte-order mark.
  copy(*b, {"-i", "-t", "text/html"},
       {0xFF, 0xFE, '<', 0, 'i', 0, '>', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE});
  EXPECT_EQ(text_of(b->data_for_type(pb::kTypeHtml)), "<i>é😀");

  // Ours: text with the owner record beside it.
  const pb::Bytes record = noise(88, 2);
  const auto cleared = b->clear_contents();
  pb::Item item = pb::Item::of(pb::kTypeString, "from the operator ✓");
  item.set(kOwner, record);
  ASSERT_TRUE(b->write_items({item}));
  EXPECT_EQ(b->change_count(), cleared);
  EXPECT_TRUE(b->owns_selection());
  EXPECT_EQ(text_of(paste({})), "from the operator ✓");
  EXPECT_EQ(text_of(paste({"-t", "text/plain;charset=utf-8"})), "from the operator ✓");
  EXPECT_EQ(paste({"-t", std::string(kOwner)}), record);
  const std::string targets = text_of(paste({"-t", "TARGETS"}));
  for (const char* t : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", kOwner.data()})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  // Reading back what we wrote needs no other client.
  EXPECT_EQ(b->data_for_type(kOwner), record);
  // The server's report of our own take-over is not a change.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b->change_count(), cleared);

  // An image of ours, pasted as an image.
  const pb::Bytes ours = noise(3000, 3);
  b->clear_contents();
  ASSERT_TRUE(b->write_items({pb::Item::of(pb::kTypePng, std::string(ours.begin(), ours.end()))}));
  EXPECT_EQ(paste({"-t", "image/png"}), ours);
  EXPECT_FALSE(paste({"-t", "UTF8_STRING"}));

  // Someone else copies: we are no longer the owner and the count moves.
  const auto mine = b->change_count();
  copy(*b, {"-i"}, xclip_bytes("again"));
  EXPECT_GT(b->change_count(), mine);
  EXPECT_FALSE(b->owns_selection());
  EXPECT_FALSE(b->write_items({pb::Item::of(pb::kTypeString, "late")}))
      << "items are only added after our own clear";
}

TEST_F(X11Pasteboard, LargeDataTravelsIncrementallyBothWays) {
  auto b = board();
  const pb::Bytes in = noise(12u << 20, 4);
  copy(*b, {"-i", "-t", "image/png"}, in);
  EXPECT_EQ(b->length_for_type(pb::kTypePng), in.size());
  EXPECT_EQ(b->data_for_type(pb::kTypePng), in);

  const pb::Bytes out = noise(9u << 20, 5);
  b->clear_contents();
  ASSERT_TRUE(b->write_items({pb::Item::of(pb::kTypePng, std::string(out.begin(), out.end()))}));
  EXPECT_EQ(paste({"-t", "image/png"}), out);

  // Larger than a read may take: absent.
  auto small = board({.max_read_bytes = 1u << 20});
  copy(*small, {"-i", "-t", "image/png"}, in);
  EXPECT_FALSE(small->data_for_type(pb::kTypePng));
}

TEST_F(X11Pasteboard, FilesAsUriListsAndWhatIsKeptForThem) {
  auto b = board();
  b->clear_contents();
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  ASSERT_TRUE(b->write_items({pb::Item::of(pb::kTypeFileUrl, "file:///tmp/a%20b.txt"),
                              pb::Item::of(pb::kTypeFileUrl, "file:///tmp/dir")}));
  b->keep_while_shown(std::move(kept));
  EXPECT_EQ(text_of(paste({"-t", "text/uri-list"})),
            "file:///tmp/a%20b.txt\r\nfile:///tmp/dir\r\n");
  EXPECT_EQ(text_of(paste({"-t", "x-special/gnome-copied-files"})),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/dir");
  EXPECT_EQ(b->file_urls(1), (std::vector<std::string>{"file:///tmp/a%20b.txt"}));
  EXPECT_FALSE(watch.expired());

  copy(*b, {"-i", "-t", "text/uri-list"},
       xclip_bytes("# from a file manager\r\nfile:///home/x/one\r\nfile:///home/x/two\r\n"));
  EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "released once we lost the clipboard";
  EXPECT_EQ(b->file_urls(8),
            (std::vector<std::string>{"file:///home/x/one", "file:///home/x/two"}));

  // Given while nothing of ours is shown, it is released at once.
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  b->keep_while_shown(std::move(late));
  EXPECT_TRUE(late_watch.expired());
}

// A client of our own that takes the clipboard and never answers, or asks
// for a large conversion and never takes the increments.
class SilentClient {
 public:
  explicit SilentClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
  }
  ~SilentClient() { xcb_disconnect(c_); }
  xcb_connection_t* connection() const { return c_; }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void take_clipboard() {
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void ask(const char* target) {
    xcb_convert_selection(c_, win_, clipboard_, atom(target), atom("SILENT"), XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t win_;
  xcb_atom_t clipboard_;
};

TEST_F(X11Pasteboard, OwnersAndRequestorsThatStopAnsweringAreNotWaitedForLong) {
  auto b = board({.answer_timeout = 300ms, .requestor_timeout = 300ms});
  SilentClient silent(display());
  const auto before = b->change_count();
  silent.take_clipboard();
  ASSERT_TRUE(eventually([&] { return b->change_count() != before; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->data_for_type(pb::kTypeString));
  EXPECT_TRUE(b->file_urls(4).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A requestor that never deletes the first increment: the transfer is
  // dropped and others are served meanwhile and after.
  const pb::Bytes big = noise(2u << 20, 6);
  b->clear_contents();
  ASSERT_TRUE(b->write_items({pb::Item::of(pb::kTypePng, std::string(big.begin(), big.end()))}));
  silent.ask("image/png");
  EXPECT_EQ(paste({"-t", "image/png"}), big);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(paste({"-t", "image/png"}), big);
}

// An owner that answers in items of 32 bits, as a property may hold them:
// TARGETS lists image/png, and image/png is two such items.
class WideItemsOwner {
 public:
  explicit WideItemsOwner(const std::string& display) : c_(display) {
    answering_ = std::thread([this] { answer(); });
  }
  ~WideItemsOwner() {
    stop_ = true;
    answering_.join();
  }
  void take_clipboard() { c_.take_clipboard(); }

 private:
  void answer() {
    xcb_connection_t* c = c_.connection();
    const xcb_atom_t targets = c_.atom("TARGETS"), png = c_.atom("image/png");
    while (!stop_) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, 50);
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
          const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
          const std::uint32_t listed[] = {targets, png};
          const std::uint32_t image[] = {0x474e5089, 0x0a1a0a0d};  // a PNG's first 8 bytes
          const bool list = r->target == targets;
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property,
                              list ? xcb_atom_t{XCB_ATOM_ATOM} : png, 32, 2, list ? listed : image);
          xcb_selection_notify_event_t n{};
          n.response_type = XCB_SELECTION_NOTIFY;
          n.time = r->time;
          n.requestor = r->requestor;
          n.selection = r->selection;
          n.target = r->target;
          n.property = r->property;
          xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
          xcb_flush(c);
        }
        std::free(ev);
      }
    }
  }
  SilentClient c_;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

// The reply's length is its items' bytes: data in 32-bit items reads as
// those bytes and no more (nothing of the memory after the reply).
TEST_F(X11Pasteboard, AnOwnersItemsOf32BitsReadAsTheirBytes) {
  auto b = board();
  WideItemsOwner owner(display());
  const auto before = b->change_count();
  owner.take_clipboard();
  ASSERT_TRUE(eventually([&] { return b->change_count() != before; }));
  EXPECT_EQ(b->length_for_type(pb::kTypePng), 8u);
  EXPECT_EQ(b->data_for_type(pb::kTypePng),
            (pb::Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}));
}

TEST(X11PasteboardNoServer, WithoutADisplayNothingIsShownAndWritesFail) {
  pb::X11Pasteboard b({.display_name = ":65000"});
  EXPECT_FALSE(b.available());
  EXPECT_FALSE(b.data_for_type(pb::kTypeString));
  b.clear_contents();
  EXPECT_FALSE(b.write_items({pb::Item::of(pb::kTypeString, "x")}));
}

}  // namespace
