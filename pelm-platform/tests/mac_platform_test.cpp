// The clipboard platform over the pasteboard stand-in: job order, snapshot
// filtering, writes with the owner record, file writes and their lease, the
// change poll, and completions after stop.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "linux-host/desktop/pasteboard.hpp"
#include "linux-host/test_doubles/memory_pasteboard.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/session/payload_valid.hpp"
#include "pelm-platform/src/clipboard/mac/mac_platform.hpp"

namespace pelm_platform::clipboard::mac {
namespace {

namespace pb = linux_host::pasteboard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelm_core::clipboard::Bytes;
using namespace pelm_core::clipboard::protocol;

// Collects completions and change reports from the worker thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<cp::PlatformOutcome> outcomes;
  std::vector<std::vector<cp::NativeFormat>> snapshots;
  std::vector<std::vector<cp::NativeFile>> files;
  std::vector<std::uint64_t> changes;
  std::vector<std::string> order;

  cp::ApplyCompletion apply(std::string tag = "") {
    return [this, tag](cp::PlatformOutcome o) {
      std::lock_guard lock(mu);
      outcomes.push_back(std::move(o));
      order.push_back(tag);
      cv.notify_all();
    };
  }
  cp::SnapshotCompletion snapshot(std::string tag = "") {
    return [this, tag](cp::PlatformOutcome o, std::vector<cp::NativeFormat> f,
                       std::vector<cp::NativeFile> n, std::uint64_t) {
      std::lock_guard lock(mu);
      outcomes.push_back(std::move(o));
      snapshots.push_back(std::move(f));
      files.push_back(std::move(n));
      order.push_back(tag);
      cv.notify_all();
    };
  }
  cp::EventSink sink() {
    return [this](std::uint64_t count) {
      std::lock_guard lock(mu);
      changes.push_back(count);
      cv.notify_all();
    };
  }
  bool wait_outcomes(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return outcomes.size() >= n; });
  }
  bool wait_change(std::uint64_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      return std::find(changes.begin(), changes.end(), count) != changes.end();
    });
  }
};

// A pasteboard that remembers which types were asked for.
class CountingPasteboard : public pb::MemoryPasteboard {
 public:
  std::optional<std::size_t> length_for_type(std::string_view type) const override {
    note(type);
    return MemoryPasteboard::length_for_type(type);
  }
  std::optional<pb::Bytes> data_for_type(std::string_view type) const override {
    note(type);
    return MemoryPasteboard::data_for_type(type);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void note(std::string_view type) const {
    std::lock_guard lock(mu_);
    asked_.emplace_back(type);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

class MacPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = std::make_shared<CountingPasteboard>();
    platform = std::make_unique<MacPlatform>(board, MacPlatformOptions{20ms});
    dir = fs::temp_directory_path() /
          ("pelm-mac-platform-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    platform.reset();
    fs::remove_all(dir);
  }

  cp::SnapshotRequest all_formats(std::uint32_t max_formats = 16) {
    return {{std::string(kMimeText), std::string(kMimeHtml), std::string(kMimeRtf),
             std::string(kMimePng)},
            100,
            1000,
            max_formats,
            false};
  }

  std::shared_ptr<CountingPasteboard> board;
  std::unique_ptr<MacPlatform> platform;
  Recorder rec;
  fs::path dir;
};

Bytes tiny_png() {
  return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
          0,    0,   1,   0,   0,    0,    1,    8,    6, 0, 0, 0,  0,   0,   0,   0};
}

TEST_F(MacPlatformTest, SnapshotTakesListedFormatsInOrderWithinLimits) {
  pb::Item item;
  item.set(pb::kTypeHtml, {'<', 'b', '>'});
  item.set(pb::kTypeString, {'h', 'i'});
  item.set(pb::kTypeRtf, Bytes(101, 'r'));  // over max_text_bytes
  item.set(pb::kTypePng, tiny_png());
  board->set_items({item});
  platform->start(rec.sink());
  platform->request_snapshot(all_formats(), rec.snapshot());
  platform->request_snapshot(all_formats(1), rec.snapshot());
  ASSERT_TRUE(rec.wait_outcomes(2));
  ASSERT_TRUE(rec.outcomes[0].ok);
  ASSERT_EQ(rec.snapshots[0].size(), 3u);
  EXPECT_EQ(rec.snapshots[0][0], (cp::NativeFormat{std::string(kMimeText), {'h', 'i'}}));
  EXPECT_EQ(rec.snapshots[0][1].mime, kMimeHtml);
  EXPECT_EQ(rec.snapshots[0][2].mime, kMimePng);
  // max_formats 1: only the plain text.
  ASSERT_EQ(rec.snapshots[1].size(), 1u);
  EXPECT_EQ(rec.snapshots[1][0].mime, kMimeText);
}

TEST_F(MacPlatformTest, SnapshotWithNothingAllowedFailsWithCode5AndReadsOnlyWhatIsListed) {
  board->set_string(std::string(101, 'x'));
  platform->start(rec.sink());
  cp::SnapshotRequest only_rtf{{std::string(kMimeRtf)}, 100, 100, 16, false};
  platform->request_snapshot(only_rtf, rec.snapshot());
  platform->request_snapshot(all_formats(), rec.snapshot());
  ASSERT_TRUE(rec.wait_outcomes(2));
  for (const auto& o : rec.outcomes) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.message, "macOS pasteboard has no allowed formats");
  }
  const auto asked = board->asked();
  const std::size_t first_string =
      std::find(asked.begin(), asked.end(), pb::kTypeString) - asked.begin();
  const std::size_t first_rtf = std::find(asked.begin(), asked.end(), pb::kTypeRtf) - asked.begin();
  // The first (RTF-only) snapshot asked for RTF before any string type.
  EXPECT_LT(first_rtf, first_string);
  EXPECT_EQ(std::count(asked.begin(), asked.begin() + first_string, std::string(pb::kTypeHtml)), 0);
}

Bytes make_tiff(const fs::path& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  std::uint8_t row[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  TIFFWriteScanline(t, row, 0, 0);
  TIFFWriteScanline(t, row, 1, 0);
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MacPlatformTest, TiffOnlyPasteboardYieldsPng) {
  board->set_items({[&] {
    pb::Item i;
    i.set(pb::kTypeTiff, make_tiff(dir / "image.tiff"));
    return i;
  }()});
  platform->start(rec.sink());
  platform->request_snapshot(all_formats(), rec.snapshot());
  ASSERT_TRUE(rec.wait_outcomes(1));
  ASSERT_TRUE(rec.outcomes[0].ok);
  ASSERT_EQ(rec.snapshots[0].size(), 1u);
  EXPECT_EQ(rec.snapshots[0][0].mime, kMimePng);
  EXPECT_TRUE(pelm_core::clipboard::session::payload_valid(kMimePng, rec.snapshots[0][0].data));
  // Width 3, height 2 in the IHDR.
  EXPECT_EQ(rec.snapshots[0][0].data[19], 3);
  EXPECT_EQ(rec.snapshots[0][0].data[23], 2);
}

TEST_F(MacPlatformTest, ApplyWritesTheFormatWithTheOwnerRecord) {
  platform->start(rec.sink());
  cp::ApplyContext ctx;
  ctx.sha256.fill(0xab);
  ctx.attempt_id.fill(0x11);
  ctx.generation = {{}, 2, 3};
  ctx.generation.id.fill(0x22);
  ctx.format_id = 4;
  platform->apply({std::string(kMimeHtml), {'<', 'p', '>'}}, ctx, rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(1));
  ASSERT_TRUE(rec.outcomes[0].ok) << rec.outcomes[0].message;
  const auto items = board->items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(items[0].find(pb::kTypeHtml), nullptr);
  const pb::Bytes* owner = items[0].find(cp::kOwnerType);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(owner->size(), 88u);
  Bytes expected = {'P', 'C', 'O', '1'};
  expected.insert(expected.end(), 16, 0x11);
  expected.insert(expected.end(), 16, 0x22);
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4})
    expected.push_back(b);
  expected.insert(expected.end(), 32, 0xab);
  EXPECT_EQ(*owner, expected);
}

TEST_F(MacPlatformTest, ApplyRefusals) {
  board->set_string("keep");
  const auto before = board->change_count();
  platform->start(rec.sink());
  platform->apply({std::string(kMimeText), {0xc3, 0x28}}, {}, rec.apply());
  platform->apply({"text/x-other", {'a'}}, {}, rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(2));
  EXPECT_EQ(rec.outcomes[0].code, 9);
  EXPECT_EQ(rec.outcomes[0].message, "macOS pasteboard item could not be prepared");
  EXPECT_EQ(rec.outcomes[1].code, 5);
  EXPECT_EQ(rec.outcomes[1].message, "clipboard format is not supported by macOS");
  EXPECT_EQ(board->change_count(), before);
  EXPECT_EQ(*board->data_for_type(pb::kTypeString), (pb::Bytes{'k', 'e', 'e', 'p'}));

  board->refuse_next_write();
  platform->apply({std::string(kMimeText), {'x'}}, {}, rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(3));
  EXPECT_EQ(rec.outcomes[2].code, 9);
  EXPECT_EQ(rec.outcomes[2].message, "macOS pasteboard write failed");
}

TEST_F(MacPlatformTest, JobsCompleteAtOnceWhenNotRunning) {
  platform->apply({std::string(kMimeText), {'x'}}, {}, rec.apply());
  ASSERT_EQ(rec.outcomes.size(), 1u);
  EXPECT_EQ(rec.outcomes[0].code, 9);
  EXPECT_EQ(rec.outcomes[0].message, "clipboard worker is stopped");
  platform->start(rec.sink());
  platform->apply({std::string(kMimeText), {'y'}}, {}, rec.apply("queued"));
  platform->stop();
  // The queued job ran before the worker ended; the next is refused at once.
  ASSERT_EQ(rec.outcomes.size(), 2u);
  EXPECT_TRUE(rec.outcomes[1].ok);
  auto lease = std::make_shared<int>(1);
  std::weak_ptr<int> watch = lease;
  platform->apply_files({"/"}, std::move(lease), rec.apply());
  platform->request_snapshot(all_formats(), rec.snapshot());
  ASSERT_EQ(rec.outcomes.size(), 4u);
  EXPECT_EQ(rec.outcomes[2].message, "clipboard worker is stopped");
  EXPECT_EQ(rec.outcomes[3].message, "clipboard worker is stopped");
  EXPECT_TRUE(watch.expired());
  // Started again, it runs with a new worker.
  platform->start(rec.sink());
  platform->apply({std::string(kMimeText), {'z'}}, {}, rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(5));
  EXPECT_TRUE(rec.outcomes[4].ok);
}

TEST_F(MacPlatformTest, ApplyFilesChecksPathsAndLeavesThePasteboardOnFailure) {
  std::ofstream(dir / "a.txt") << "a";
  board->set_string("keep");
  const auto before = board->change_count();
  platform->start(rec.sink());
  std::vector<std::string> many(33, (dir / "a.txt").string());
  auto lease = [] { return std::make_shared<int>(0); };
  platform->apply_files({"relative/a.txt"}, lease(), rec.apply());
  platform->apply_files({(dir / "missing").string()}, lease(), rec.apply());
  platform->apply_files(many, lease(), rec.apply());
  platform->apply_files({}, lease(), rec.apply());
  platform->apply_files({(dir / "a.txt").string()}, nullptr, rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(5));
  EXPECT_EQ(rec.outcomes[0].message, "file clipboard path is unavailable");
  EXPECT_EQ(rec.outcomes[1].message, "file clipboard path is unavailable");
  EXPECT_EQ(rec.outcomes[1].code, 9);
  EXPECT_EQ(rec.outcomes[2].message, "file clipboard path set is invalid");
  EXPECT_EQ(rec.outcomes[2].code, 1);
  EXPECT_EQ(rec.outcomes[3].code, 1);
  EXPECT_EQ(rec.outcomes[4].code, 1);
  EXPECT_EQ(board->change_count(), before);

  board->refuse_next_write();
  platform->apply_files({(dir / "a.txt").string()}, lease(), rec.apply());
  ASSERT_TRUE(rec.wait_outcomes(6));
  EXPECT_EQ(rec.outcomes[5].message, "macOS file pasteboard write failed");
}

TEST_F(MacPlatformTest, FileLeaseHeldUntilSomeoneElseChangesThePasteboard) {
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "with space.txt") << "abc";
  platform->start(rec.sink());
  std::atomic<bool> released{false};
  cp::FileLease lease(new int(0), [&](const void* p) {
    delete static_cast<const int*>(p);
    released = true;
  });
  platform->apply_files({(dir / "with space.txt").string(), (dir / "folder").string()}, lease,
                        rec.apply());
  lease.reset();
  ASSERT_TRUE(rec.wait_outcomes(1));
  ASSERT_TRUE(rec.outcomes[0].ok);
  const auto own = board->change_count();
  // The worker reports its own write and keeps the lease.
  ASSERT_TRUE(rec.wait_change(own));
  EXPECT_FALSE(released);

  // Reading the files back through a snapshot.
  platform->request_snapshot({{}, 0, 0, 16, true}, rec.snapshot());
  ASSERT_TRUE(rec.wait_outcomes(2));
  ASSERT_TRUE(rec.outcomes[1].ok);
  ASSERT_EQ(rec.files[0].size(), 2u);
  EXPECT_EQ(rec.files[0][0],
            (cp::NativeFile{"with space.txt", (dir / "with space.txt").string(), 3, false}));
  EXPECT_EQ(rec.files[0][1], (cp::NativeFile{"folder", (dir / "folder").string(), 0, true}));
  EXPECT_FALSE(released);

  board->set_string("someone else");
  ASSERT_TRUE(rec.wait_change(board->change_count()));
  EXPECT_TRUE(released);
}

TEST_F(MacPlatformTest, FileUrlsThatAreNotFilesAreSkipped) {
  fs::create_symlink(dir / "nowhere", dir / "link");
  board->set_items(
      {pb::Item::of(pb::kTypeFileUrl, "https://example.invalid/x"),
       pb::Item::of(pb::kTypeFileUrl, pb::file_url_for_path((dir / "missing").string())),
       pb::Item::of(pb::kTypeFileUrl, "file:///"),
       pb::Item::of(pb::kTypeFileUrl, pb::file_url_for_path((dir / "link").string()))});
  platform->start(rec.sink());
  platform->request_snapshot({{}, 0, 0, 16, true}, rec.snapshot());
  ASSERT_TRUE(rec.wait_outcomes(1));
  ASSERT_TRUE(rec.outcomes[0].ok);
  // Only the link survives, described as itself (not a directory, no size).
  ASSERT_EQ(rec.files[0].size(), 1u);
  EXPECT_EQ(rec.files[0][0].name, "link");
  EXPECT_FALSE(rec.files[0][0].is_directory);
}

TEST_F(MacPlatformTest, SecondStartKeepsTheFirstSink) {
  Recorder other;
  platform->start(rec.sink());
  platform->start(other.sink());
  board->set_string("changed");
  ASSERT_TRUE(rec.wait_change(board->change_count()));
  std::lock_guard lock(other.mu);
  EXPECT_TRUE(other.changes.empty());
}

TEST(PasteboardUrls, RoundTripAndRefusals) {
  EXPECT_EQ(pb::file_url_for_path("/a b/é"), "file:///a%20b/%C3%A9");
  EXPECT_EQ(pb::path_for_file_url("file:///a%20b/%C3%A9"), "/a b/é");
  EXPECT_EQ(pb::path_for_file_url("file://localhost/x"), "/x");
  EXPECT_EQ(pb::path_for_file_url("file://host/x"), std::nullopt);
  EXPECT_EQ(pb::path_for_file_url("file:///x%2"), std::nullopt);
  EXPECT_EQ(pb::path_for_file_url("http:///x"), std::nullopt);
}

}  // namespace
}  // namespace pelm_platform::clipboard::mac
