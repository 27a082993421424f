// Staging leases and the I/O jobs of the file clipboard, on a real
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "pelm-agent/src/clipboard/fileclip_session/io_jobs.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/io_worker.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/snapshot.hpp"
#include "pelm-agent/src/clipboard/fileclip_session/staging.hpp"
#include "pelm-agent/tests/clipboard/fileclip_support.hpp"

namespace pelm_agent::clipboard {
namespace {

using namespace testing;
using namespace fileclip_session;
using pelm_core::clipboard::sha256;

const std::atomic<bool> kGoOn{false};
const std::atomic<bool> kCancelled{true};

fcp::ManifestEntry entry(std::uint32_t id, std::string path,
                         fcp::EntryKind kind = fcp::EntryKind::File, std::uint64_t size = 0) {
  fcp::ManifestEntry e;
  e.id = id;
  e.path = std::move(path);
  e.kind = kind;
  e.size = size;
  if (kind == fcp::EntryKind::File) e.sha256 = sha256({});
  return e;
}

TEST(StagingLeaseTest, LayoutModesAndRemoval) {
  TempDir tmp;
  const fs::path root = tmp.path() / "staging";
  auto lease = create_staging_lease(root, "incoming-");
  ASSERT_TRUE(lease) << lease.error().text;
  const fs::path dir = (*lease)->dir();
  EXPECT_EQ(dir.parent_path(), root);
  EXPECT_EQ(dir.filename().string().rfind("incoming-", 0), 0u);
  EXPECT_EQ(dir.filename().string().size(), 9u + 36u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "payload"));
  EXPECT_TRUE(fs::is_directory(dir / "partials"));
  write_file(dir / "payload" / "x", {1, 2});
  Lease copy = *lease;
  lease->reset();
  EXPECT_TRUE(fs::exists(dir));  // one holder left
  copy.reset();
  EXPECT_FALSE(fs::exists(dir));

  auto relative = create_staging_lease("relative/root", "incoming-");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, 9);
  EXPECT_EQ(relative.error().text, "file clipboard staging root is unavailable");
}

TEST(StagingLeaseTest, RemovalTouchesOnlyLeaseDirectoriesAndNeverFollowsLinks) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere / "inner");
  write_file(elsewhere / "inner" / "keep", {1});
  {
    // The lease directory was replaced by a link to another tree.
    auto lease = create_staging_lease(root, "outgoing-");
    ASSERT_TRUE(lease);
    const fs::path dir = (*lease)->dir();
    fs::remove_all(dir);
    fs::create_directory_symlink(elsewhere, dir);
    lease->reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::exists(elsewhere / "inner" / "keep"));
  }
  {
    // A link inside the lease is removed as a link.
    auto lease = create_staging_lease(root, "incoming-");
    ASSERT_TRUE(lease);
    fs::create_directory_symlink(elsewhere, (*lease)->payload() / "link");
    lease->reset();
    EXPECT_TRUE(fs::exists(elsewhere / "inner" / "keep"));
  }
  // Not directly under the root, or not named as a lease: left alone.
  { StagingLease stray(root, elsewhere / "inner"); }
  EXPECT_TRUE(fs::exists(elsewhere / "inner" / "keep"));
  fs::create_directories(elsewhere / "incoming-x");
  { StagingLease stray(root, elsewhere / "incoming-x"); }
  EXPECT_TRUE(fs::exists(elsewhere / "incoming-x"));
  fs::create_directories(root / "other-xxxxxxxxx");
  { StagingLease stray(root, root / "other-xxxxxxxxx"); }
  EXPECT_TRUE(fs::exists(root / "other-xxxxxxxxx"));
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StagingLeaseTest, DefaultRootUnderTheTemporaryDirectoryMustBePrivate) {
  TempDir tmp;
  EnvGuard guard("TMPDIR");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(default_staging_root(), tmp.path() / "ZedeVIV" / "clipboard-staging");
  auto lease = create_staging_lease({}, "outgoing-");
  ASSERT_TRUE(lease) << lease.error().text;
  EXPECT_EQ((*lease)->root(), tmp.path() / "ZedeVIV" / "clipboard-staging");
  lease->reset();

  // Received files go to the user's own cache folder, private too.
  TempDir cache;
  EnvGuard cache_guard("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  EXPECT_EQ(default_received_root(), cache.path() / "ZedeVIV" / "clipboard-received");
  auto received = create_staging_lease({}, "incoming-");
  ASSERT_TRUE(received) << received.error().text;
  EXPECT_EQ((*received)->root(), cache.path() / "ZedeVIV" / "clipboard-received");
  EXPECT_EQ(mode_of(cache.path() / "ZedeVIV" / "clipboard-received"), 0700u);
  received->reset();
  fs::permissions(cache.path() / "ZedeVIV", fs::perms::all);
  EXPECT_FALSE(create_staging_lease({}, "incoming-"));

  // Someone else's (here: an open) "ZedeVIV" is not used.
  TempDir shared;
  ::setenv("TMPDIR", shared.path().c_str(), 1);
  fs::create_directories(shared.path() / "ZedeVIV");
  ::chmod((shared.path() / "ZedeVIV").c_str(), 0777);
  auto refused = create_staging_lease({}, "outgoing-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "file clipboard staging root is unavailable");

  // A root that is a link is not used either.
  TempDir linked;
  fs::create_directories(linked.path() / "real");
  fs::create_directory_symlink(linked.path() / "real", linked.path() / "root");
  auto via_link = create_staging_lease(linked.path() / "root", "incoming-");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().text, "file clipboard staging root is unavailable");
}

TEST(StagingLeaseTest, WhatEarlierSessionsReceivedIsBoundedInAgeAndSize) {
  TempDir tmp;
  const fs::path root = tmp.path() / "received";
  fs::create_directories(root);
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  constexpr std::uint64_t kHour = 3600000;
  auto left_behind = [&](const char* name, std::size_t bytes, std::uint64_t age_ms) {
    fs::create_directories(root / name / "payload");
    write_file(root / name / "payload" / "f.bin", pattern(bytes));
    set_modified(root / name, now_ms - age_ms);
  };
  // Held by this process (shown on the clipboard now), old and large: kept.
  auto held = create_staging_lease(root, "incoming-");
  ASSERT_TRUE(held);
  write_file((*held)->payload() / "f.bin", pattern(700 << 10));
  set_modified((*held)->dir(), now_ms - 72 * kHour);
  left_behind("incoming-old", 10, 48 * kHour);
  left_behind("incoming-a", 200 << 10, 2 * kHour);
  left_behind("incoming-b", 200 << 10, 1 * kHour);
  left_behind("outgoing-x", 10, 48 * kHour);
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "incoming-link");

  prune_received(root, {std::chrono::hours(24), 1 << 20});
  EXPECT_TRUE(fs::exists((*held)->payload() / "f.bin"));
  EXPECT_FALSE(fs::exists(root / "incoming-old")) << "older than a day";
  EXPECT_FALSE(fs::exists(root / "incoming-a")) << "the oldest goes until the rest fits";
  EXPECT_TRUE(fs::exists(root / "incoming-b"));
  EXPECT_TRUE(fs::exists(root / "outgoing-x"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "incoming-link")));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere"));
  // Released, the held one goes like any other.
  held->reset();
  EXPECT_EQ(children(root).size(), 2u);
}

TEST(IoJobsTest, PrepareIncoming) {
  TempDir tmp;
  struct Case {
    std::vector<fcp::ManifestEntry> entries;
    const char* text;
  };
  const Case cases[] = {
      {{entry(1, "Docs/a.txt"), entry(2, "docs/b.txt")},
       "file clipboard paths have ambiguous casing"},
      {{entry(1, "a"), entry(2, "a/b")}, "file clipboard file path is an ancestor"},
      {{entry(1, "a", fcp::EntryKind::Directory), entry(2, "A/b")},
       "file clipboard paths have ambiguous casing"},
  };
  for (const Case& c : cases) {
    StagingPrepared r = prepare_incoming(c.entries, tmp.path(), kGoOn);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.code, 1);
    EXPECT_EQ(r.outcome.message, c.text);
    EXPECT_FALSE(r.lease);
  }
  EXPECT_TRUE(children(tmp.path()).empty());  // failed leases were removed

  StagingPrepared ok = prepare_incoming(
      {entry(1, "x/y.txt"), entry(2, "x/z.txt"), entry(3, "d", fcp::EntryKind::Directory)},
      tmp.path(), kGoOn);
  ASSERT_TRUE(ok.outcome.ok) << ok.outcome.message;
  EXPECT_EQ(ok.accepted_ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(ok.root_paths,
            (std::vector<fs::path>{ok.lease->payload() / "x", ok.lease->payload() / "d"}));
  EXPECT_TRUE(fs::is_directory(ok.lease->payload() / "x"));
  EXPECT_TRUE(fs::is_directory(ok.lease->payload() / "d"));
  EXPECT_TRUE(fs::is_empty(ok.lease->payload() / "d"));

  StagingPrepared cancelled = prepare_incoming({entry(1, "a")}, tmp.path(), kCancelled);
  EXPECT_EQ(cancelled.outcome.code, 11);
  EXPECT_EQ(cancelled.outcome.message, "file clipboard receive preparation was cancelled");
}

TEST(IoJobsTest, WriteRangeAndFinalize) {
  TempDir tmp;
  auto lease = create_staging_lease(tmp.path(), "incoming-");
  ASSERT_TRUE(lease);
  const fs::path partial = (*lease)->partials() / "1";
  const fs::path final_path = (*lease)->payload() / "f.bin";
  const Bytes a = pattern(1000, 1);
  const Bytes b = pattern(500, 2);

  // A hash mismatch writes nothing.
  Digest wrong = sha256(a);
  wrong[3] ^= 1;
  RangeWritten bad = write_range(partial, a, 0, wrong, kGoOn);
  EXPECT_TRUE(bad.validation_failed);
  EXPECT_EQ(bad.outcome.code, 10);
  EXPECT_EQ(bad.outcome.message, "file clipboard range SHA-256 validation failed");
  EXPECT_FALSE(fs::exists(partial));

  // A later range never creates the file.
  RangeWritten missing = write_range(partial, b, 1000, sha256(b), kGoOn);
  EXPECT_EQ(missing.outcome.code, 9);
  EXPECT_EQ(missing.outcome.message, "file clipboard staging file is unavailable");

  // The first range truncates an older partial file.
  write_file(partial, pattern(5000, 9));
  ASSERT_TRUE(write_range(partial, a, 0, sha256(a), kGoOn).outcome.ok);
  RangeWritten second = write_range(partial, b, 1000, sha256(b), kGoOn);
  ASSERT_TRUE(second.outcome.ok);
  EXPECT_EQ(second.length, 500u);
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(read_file(partial), whole);

  EXPECT_EQ(finalize_file(partial, final_path, 1499, 0, sha256(whole), kGoOn).outcome.code, 7);
  Digest other = sha256(whole);
  other[0] ^= 1;
  EXPECT_EQ(finalize_file(partial, final_path, 1500, 0, other, kGoOn).outcome.message,
            "file clipboard full-file SHA-256 mismatch");
  EXPECT_EQ(finalize_file(partial, final_path, 1500, 0, sha256(whole), kCancelled).outcome.code,
            11);
  write_file(final_path, {1});
  FileFinalized exists = finalize_file(partial, final_path, 1500, 0, sha256(whole), kGoOn);
  EXPECT_EQ(exists.outcome.code, 9);
  EXPECT_EQ(exists.outcome.message, "file clipboard final staging path exists");
  EXPECT_TRUE(fs::exists(partial));
  fs::remove(final_path);
  FileFinalized done =
      finalize_file(partial, final_path, 1500, 1700000000123, sha256(whole), kGoOn);
  ASSERT_TRUE(done.outcome.ok) << done.outcome.message;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(final_path), whole);
  struct stat st {};
  ::stat(final_path.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);

  // A partial that became a link.
  const fs::path link_partial = (*lease)->partials() / "2";
  fs::create_symlink(tmp.path() / "target", link_partial);
  EXPECT_EQ(write_range(link_partial, b, 10, sha256(b), kGoOn).outcome.message,
            "file clipboard staging partial became a link");
  EXPECT_EQ(finalize_file(link_partial, (*lease)->payload() / "g", 3, 0, sha256(b), kGoOn)
                .outcome.message,
            "file clipboard staging partial became a link");
  EXPECT_FALSE(fs::exists(tmp.path() / "target"));

  // An empty file is created by the finalize step itself.
  ASSERT_TRUE(finalize_file((*lease)->partials() / "3", (*lease)->payload() / "empty", 0, 0,
                            sha256({}), kGoOn)
                  .outcome.ok);
  EXPECT_EQ(fs::file_size((*lease)->payload() / "empty"), 0u);
}

TEST(IoWorkerTest, RunsInOrderAndCancelsQueuedJobsOnShutdown) {
  IoWorker worker;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  bool release = false;
  std::vector<bool> cancelled_seen;
  worker.submit([&](const std::atomic<bool>&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    order.push_back(1);
  });
  worker.submit([&](const std::atomic<bool>& cancel) {
    std::lock_guard lock(mu);
    order.push_back(2);
    cancelled_seen.push_back(cancel.load());
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  worker.shutdown();
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(cancelled_seen, std::vector<bool>{true});
  EXPECT_FALSE(worker.submit([](const std::atomic<bool>&) {}));
  worker.shutdown();  // a second call does nothing

  TempDir tmp;
  auto lease = create_staging_lease(tmp.path(), "incoming-");
  ASSERT_TRUE(lease);
  const fs::path dir = (*lease)->dir();
  worker.drop_lease(std::move(*lease));  // stopped: dropped here
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SnapshotTest, CopiesInByteOrderWithIdsDepthFirst) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src / "F" / "a");
  write_file(src / "F" / "b.txt", pattern(10, 1));
  write_file(src / "F" / "B.txt", pattern(20, 2));
  write_file(src / "F" / "a" / "x", pattern(30, 3));
  write_file(src / "top.bin", pattern(40000, 4));
  SnapshotBuilt dup =
      build_snapshot({{"F", (src / "F").string(), 0, true}}, tmp.path() / "staging", kGoOn);
  EXPECT_EQ(dup.outcome.code, 1);
  EXPECT_EQ(dup.outcome.message, "file clipboard snapshot has duplicate paths");
  EXPECT_TRUE(children(tmp.path() / "staging").empty());

  fs::remove(src / "F" / "b.txt");
  SnapshotBuilt ok = build_snapshot(
      {{"F", (src / "F").string(), 0, true}, {"top.bin", (src / "top.bin").string(), 40000, false}},
      tmp.path() / "staging", kGoOn);
  ASSERT_TRUE(ok.outcome.ok) << ok.outcome.message;
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (const auto& e : ok.manifest.entries) seen.emplace_back(e.id, e.path);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::string>>{
                      {1, "F"}, {2, "F/B.txt"}, {3, "F/a"}, {4, "F/a/x"}, {5, "top.bin"}}));
  EXPECT_EQ(ok.manifest.total_bytes, 20u + 30u + 40000u);
  ASSERT_EQ(ok.entries.size(), 5u);
  EXPECT_EQ(read_file(ok.entries[4].copy), pattern(40000, 4));
  EXPECT_EQ(ok.entries[4].sha256, sha256(pattern(40000, 4)));
  EXPECT_EQ(ok.entries[4].copy, ok.lease->payload() / "top.bin");
  EXPECT_EQ(ok.lease->dir().filename().string().rfind("outgoing-", 0), 0u);

  RangeRead r = read_range(ok.entries[4].copy, 100, 1000, kGoOn);
  ASSERT_TRUE(r.outcome.ok);
  const Bytes source = pattern(40000, 4);
  EXPECT_EQ(r.data, Bytes(source.begin() + 100, source.begin() + 1100));
  EXPECT_EQ(r.sha256, sha256(r.data));
  EXPECT_EQ(read_range(ok.entries[4].copy, 39999, 2, kGoOn).outcome.message,
            "immutable file clipboard snapshot is unavailable");
  EXPECT_EQ(read_range(ok.entries[4].copy, 0, 1, kCancelled).outcome.code, 11);
}

TEST(SnapshotTest, Refusals) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const fs::path staging = tmp.path() / "staging";
  fs::create_directories(src / "Users" / "Report");
  fs::create_directories(src / "Volumes" / "report");
  auto one = [&](const fs::path& p) {
    return std::vector<pelm_core::clipboard::platform::NativeFile>{
        {p.filename().string(), p.string(), 0, false}};
  };
  struct Case {
    std::vector<pelm_core::clipboard::platform::NativeFile> files;
    std::uint16_t code;
    const char* text;
  };
  fs::create_directories(src / "many");
  for (int i = 0; i < 40; ++i) write_file(src / "many" / std::to_string(i), {1});
  fs::create_directories(src / "full");
  for (int i = 0; i < 31; ++i) write_file(src / "full" / std::to_string(i), {1});
  fs::create_directories(src / "unsafe");
  write_file(src / "unsafe" / "a:b", {1});
  fs::create_directories(src / "linked");
  fs::create_symlink(src / "full", src / "linked" / "l");
  fs::create_symlink(src / "full", src / "root-link");
  write_file(src / "huge", {});
  fs::resize_file(src / "huge", 268435457);
  write_file(src / "one", {1});
  write_file(src / "quarter", {});
  fs::resize_file(src / "quarter", 268435456);
  ::mkfifo((src / "fifo").c_str(), 0600);
  const Case cases[] = {
      {{{"Report", (src / "Users" / "Report").string(), 0, true},
        {"report", (src / "Volumes" / "report").string(), 0, true}},
       1,
       "file clipboard selected roots collide"},
      {one(src / "many"), 9, "file clipboard directory could not be enumerated"},
      {{{"x", "relative/x", 0, false}}, 1, "file clipboard source root is invalid"},
      {one(src / "unsafe"), 1, "file clipboard path contains an unsafe character"},
      {one(src / "linked"), 5, "file clipboard symlinks/reparse points are denied"},
      {one(src / "root-link"), 5, "file clipboard symlinks/reparse points are denied"},
      {one(src / "huge"), 7, "file clipboard snapshot exceeds byte quota"},
      {{one(src / "one")[0], one(src / "quarter")[0]},
       7,
       "file clipboard snapshot exceeds byte quota"},
      {one(src / "missing"), 5, "file clipboard source is unavailable"},
      {one(src / "fifo"), 5, "file clipboard source type is not supported"},
      {{one(src / "full")[0], one(src / "one")[0]},
       7,
       "file clipboard snapshot has too many entries"},
  };
  for (const Case& c : cases) {
    SnapshotBuilt r = build_snapshot(c.files, staging, kGoOn);
    EXPECT_FALSE(r.outcome.ok) << c.text;
    EXPECT_EQ(r.outcome.code, c.code) << c.text;
    EXPECT_EQ(r.outcome.message, c.text);
    EXPECT_FALSE(r.lease);
  }
  SnapshotBuilt full = build_snapshot(one(src / "full"), staging, kGoOn);
  ASSERT_TRUE(full.outcome.ok) << full.outcome.message;
  EXPECT_EQ(full.manifest.entries.size(), 32u);
  full.lease.reset();
  SnapshotBuilt cancelled = build_snapshot(one(src / "full"), staging, kCancelled);
  EXPECT_EQ(cancelled.outcome.code, 11);
  EXPECT_EQ(cancelled.outcome.message, "file clipboard snapshot was cancelled");
  EXPECT_TRUE(children(staging).empty());
}

}  // namespace
}  // namespace pelm_agent::clipboard
