// The pictures a compositor's source keeps and hands out: only what the
// damage touches is compared and written, a frame a consumer holds is never
// written into, and the newest picture is always the compositor's whole
// picture, whichever buffer it lies in.
#include "native/src/capture/picture_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using pelm_native::capture::PicturePool;
using pelm_native::capture::write_changes;
using webrtc::DesktopRect;
using webrtc::DesktopRegion;
using webrtc::DesktopSize;

constexpr int kTile = 32;

// A compositor's picture: B, G, R, X rows with a stride wider than a row.
struct Screen {
  DesktopSize size;
  int stride;
  std::vector<std::uint8_t> pixels;

  Screen(int w, int h)
      : size(w, h), stride(w * 4 + 64), pixels(static_cast<std::size_t>(stride) * h, 0) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) set(x, y, static_cast<std::uint32_t>(x * 7 + y * 13));
    }
  }
  void set(int x, int y, std::uint32_t v) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * stride + x * 4, &v, 4);
  }
  // Paints `r` with `v`; the rectangles it really changed are in it.
  void fill(const DesktopRect& r, std::uint32_t v) {
    for (int y = r.top(); y < r.bottom(); ++y) {
      for (int x = r.left(); x < r.right(); ++x) set(x, y, v);
    }
  }
  std::optional<DesktopRegion> write(PicturePool& pool, const DesktopRegion& damage) const {
    return write_changes(pool, pixels.data(), stride, size, damage, kTile);
  }
};

DesktopRegion region(const DesktopRect& r) { return DesktopRegion(r); }

// The first pixel where `frame` differs from `screen`, or "".
std::string differs(const webrtc::DesktopFrame& frame, const Screen& screen) {
  if (!frame.size().equals(screen.size)) return "size";
  for (int y = 0; y < screen.size.height(); ++y) {
    const std::uint8_t* a = frame.GetFrameDataAtPos(webrtc::DesktopVector(0, y));
    const std::uint8_t* b = screen.pixels.data() + static_cast<std::size_t>(y) * screen.stride;
    if (std::memcmp(a, b, static_cast<std::size_t>(screen.size.width()) * 4) != 0) {
      for (int x = 0; x < screen.size.width(); ++x) {
        if (std::memcmp(a + x * 4, b + x * 4, 4) != 0) {
          return "pixel " + std::to_string(x) + "," + std::to_string(y);
        }
      }
    }
  }
  return "";
}

std::vector<std::uint8_t> snapshot(const webrtc::DesktopFrame& f) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < f.size().height(); ++y) {
    const std::uint8_t* row = f.GetFrameDataAtPos(webrtc::DesktopVector(0, y));
    out.insert(out.end(), row, row + f.size().width() * 4);
  }
  return out;
}

TEST(PicturePool, TheFirstPictureIsWrittenWhole) {
  PicturePool pool;
  Screen screen(100, 70);
  auto changed = screen.write(pool, region(DesktopRect::MakeXYWH(10, 10, 5, 5)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Equals(region(DesktopRect::MakeWH(100, 70))));
  ASSERT_NE(pool.newest(), nullptr);
  EXPECT_EQ(differs(*pool.newest(), screen), "");
  EXPECT_EQ(pool.allocations(), 1u);
}

TEST(PicturePool, DamageWithoutAChangeWritesNothing) {
  PicturePool pool;
  Screen screen(100, 70);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(100, 70))));
  auto changed = screen.write(pool, region(DesktopRect::MakeWH(100, 70)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->is_empty());
}

TEST(PicturePool, AChangeIsTheTilesItTouches) {
  PicturePool pool;
  Screen screen(100, 70);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(100, 70))));
  // Across the corner of four tiles, the last ones cut at the edges.
  screen.fill(DesktopRect::MakeXYWH(30, 60, 70, 10), 0xffffffff);
  // The damage is wider than the change (a client that damages all of it).
  auto changed = screen.write(pool, region(DesktopRect::MakeWH(100, 70)));
  ASSERT_TRUE(changed);
  DesktopRegion expected;
  expected.AddRect(DesktopRect::MakeLTRB(0, 32, 100, 70));
  // Tile 0 of row 1 (x 0..31) holds x 30 and 31.
  EXPECT_TRUE(changed->Equals(expected));
  EXPECT_EQ(differs(*pool.newest(), screen), "");
}

TEST(PicturePool, OnlyTheDamagedTilesAreLookedAt) {
  PicturePool pool;
  Screen screen(100, 70);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(100, 70))));
  screen.fill(DesktopRect::MakeXYWH(5, 5, 2, 2), 1);
  screen.fill(DesktopRect::MakeXYWH(70, 40, 2, 2), 2);
  auto changed = screen.write(pool, region(DesktopRect::MakeXYWH(70, 40, 1, 1)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Equals(region(DesktopRect::MakeXYWH(64, 32, 32, 32))));
  // What the damage did not name is not taken: the compositor is trusted.
  EXPECT_NE(differs(*pool.newest(), screen), "");
}

TEST(PicturePool, AHeldFrameIsNeverWrittenInto) {
  PicturePool pool;
  Screen screen(100, 70);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(100, 70))));
  auto held = pool.share();
  const auto before = snapshot(*held);
  screen.fill(DesktopRect::MakeXYWH(0, 0, 100, 70), 0x12345678);
  auto changed = screen.write(pool, region(DesktopRect::MakeWH(100, 70)));
  ASSERT_TRUE(changed);
  EXPECT_EQ(snapshot(*held), before);
  EXPECT_EQ(differs(*pool.newest(), screen), "");
  EXPECT_EQ(pool.allocations(), 2u);
}

TEST(PicturePool, AReusedBufferCatchesUpWithWhatItMissed) {
  PicturePool pool;
  Screen screen(100, 70);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(100, 70))));
  auto a = pool.share();  // buffer 1 held
  screen.fill(DesktopRect::MakeXYWH(0, 0, 10, 10), 1);
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeXYWH(0, 0, 10, 10))));  // into 2
  a.reset();
  auto b = pool.share();  // buffer 2 held
  screen.fill(DesktopRect::MakeXYWH(90, 60, 10, 10), 2);
  // Into buffer 1, which must first take the change it missed.
  auto changed = screen.write(pool, region(DesktopRect::MakeXYWH(90, 60, 10, 10)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Equals(region(DesktopRect::MakeXYWH(64, 32, 36, 38))));
  EXPECT_EQ(differs(*pool.newest(), screen), "");
  EXPECT_EQ(pool.allocations(), 2u);
}

TEST(PicturePool, WhileEveryBufferIsHeldNothingIsWritten) {
  PicturePool pool;
  Screen screen(64, 64);
  std::vector<std::unique_ptr<webrtc::DesktopFrame>> held;
  for (std::size_t i = 0; i < PicturePool::kMaxBuffers; ++i) {
    screen.fill(DesktopRect::MakeXYWH(0, 0, 64, 64), static_cast<std::uint32_t>(i + 1));
    ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(64, 64))));
    held.push_back(pool.share());
  }
  EXPECT_FALSE(pool.can_write());
  screen.fill(DesktopRect::MakeXYWH(0, 0, 64, 64), 99);
  EXPECT_FALSE(screen.write(pool, region(DesktopRect::MakeWH(64, 64))));
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::uint32_t v = 0;
    std::memcpy(&v, held[i]->data(), 4);
    EXPECT_EQ(v, i + 1);
  }
  held.erase(held.begin());
  EXPECT_TRUE(pool.can_write());
  ASSERT_TRUE(screen.write(pool, region(DesktopRect::MakeWH(64, 64))));
  EXPECT_EQ(differs(*pool.newest(), screen), "");
}

TEST(PicturePool, ANewSizeStartsOver) {
  PicturePool pool;
  Screen small(64, 64);
  ASSERT_TRUE(small.write(pool, region(DesktopRect::MakeWH(64, 64))));
  auto held = pool.share();
  Screen large(96, 80);
  auto changed = large.write(pool, region(DesktopRect::MakeXYWH(0, 0, 1, 1)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Equals(region(DesktopRect::MakeWH(96, 80))));
  EXPECT_EQ(differs(*pool.newest(), large), "");
  EXPECT_EQ(held->size().width(), 64);
}

// Many changes, frames taken and held for a while and let go in any order:
// every frame holds the picture it was taken with, and a consumer that
// applies only each frame's changes to its own copy has the whole picture.
TEST(PicturePool, AConsumerOfTheChangesAlwaysHasThePicture) {
  std::mt19937 random(37);
  PicturePool pool;
  Screen screen(200, 130);
  struct Held {
    std::unique_ptr<webrtc::DesktopFrame> frame;
    std::vector<std::uint8_t> pixels;
  };
  std::deque<Held> held;
  DesktopRegion pending;
  std::vector<std::uint8_t> consumer(static_cast<std::size_t>(200) * 130 * 4, 0);
  // The damage of writes refused while every buffer was held.
  DesktopRegion missed;
  int writes = 0;
  for (int step = 0; step < 3000; ++step) {
    const int x = static_cast<int>(random() % 200), y = static_cast<int>(random() % 130);
    auto painted = DesktopRect::MakeXYWH(x, y, 1 + static_cast<int>(random() % 40),
                                         1 + static_cast<int>(random() % 30));
    painted.IntersectWith(DesktopRect::MakeWH(200, 130));
    if (random() % 4 != 0) screen.fill(painted, static_cast<std::uint32_t>(random()));
    // Damage at least as wide as the paint (sometimes wider, as compositors do).
    DesktopRegion damage(painted);
    if (random() % 3 == 0) damage.AddRect(DesktopRect::MakeXYWH(0, 0, 50, 50));
    missed.AddRegion(damage);
    if (auto changed = screen.write(pool, missed)) {
      pending.AddRegion(*changed);
      missed.Clear();
      ++writes;
      ASSERT_EQ(differs(*pool.newest(), screen), "") << "step " << step;
    }
    // Take a frame now and then; hold up to five, let go of any.
    if (random() % 3 == 0 && pool.newest() != nullptr) {
      auto f = pool.share();
      for (DesktopRegion::Iterator it(pending); !it.IsAtEnd(); it.Advance()) {
        const auto& c = it.rect();
        for (int yy = c.top(); yy < c.bottom(); ++yy) {
          std::memcpy(consumer.data() + (static_cast<std::size_t>(yy) * 200 + c.left()) * 4,
                      f->GetFrameDataAtPos(webrtc::DesktopVector(c.left(), yy)),
                      static_cast<std::size_t>(c.width()) * 4);
        }
      }
      pending.Clear();
      ASSERT_EQ(consumer, snapshot(*f)) << "step " << step;
      held.push_back(Held{std::move(f), {}});
      held.back().pixels = snapshot(*held.back().frame);
    }
    if (!held.empty() && (held.size() > 5 || random() % 2 == 0)) {
      const std::size_t i = random() % held.size();
      ASSERT_EQ(snapshot(*held[i].frame), held[i].pixels) << "step " << step;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  EXPECT_GT(writes, 1000);
  EXPECT_LE(pool.allocations(), PicturePool::kMaxBuffers);
}

}  // namespace
