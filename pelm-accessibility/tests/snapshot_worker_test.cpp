// The snapshot worker as a real process: options on standard input, the
// snapshot on standard output or one error line on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/process/process.hpp"

namespace {

namespace json = pelm_base::json;
namespace process = pelm_base::process;

struct WorkerRun {
  int status = -1;
  std::string out;
  std::string err;
};

WorkerRun run_worker(const std::string& tree, std::string input) {
  process::Command cmd(PELM_SNAPSHOT_WORKER_FIXTURE);
  cmd.arg(tree).stdin_bytes(std::move(input)).timeout(std::chrono::seconds(60));
  auto out = process::run(cmd);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_FALSE(out->timed_out);
  return WorkerRun{out->status.code().value_or(-1), out->out, out->err};
}

TEST(SnapshotWorkerProcess, WritesTheSnapshotWithoutANewline) {
  const WorkerRun r = run_worker("files", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_NE(r.out.back(), '\n');
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  const auto* o = v->if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 6u);
  const char* keys[] = {"platform", "roots", "nodes", "truncated", "limit_reason", "elapsed_ms"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::string_view((*o)[i].key), keys[i]);
  EXPECT_EQ(o->find("nodes")->if_array()->size(), 37u);

  const WorkerRun limited = run_worker("files", R"({"max_nodes":0})");
  EXPECT_EQ(limited.status, 0);
  EXPECT_NE(limited.out.find(R"("truncated":true,"limit_reason":"node_limit")"), std::string::npos)
      << limited.out;
}

TEST(SnapshotWorkerProcess, FailuresTable) {
  struct Case {
    const char* label;
    std::string tree;
    std::string input;
    std::string err;  // the whole text, or its start when it ends in '*'
  };
  std::string invalid_utf8 = "{\"pid\":\"\xC3\"}";
  const std::vector<Case> cases = {
      {"empty input", "files", "", "invalid snapshot options: EOF while parsing*"},
      {"unknown key", "files", R"({"pid":123,"extra":1})", "invalid snapshot options: *"},
      {"not UTF-8", "files", invalid_utf8, "stream did not contain valid UTF-8\n"},
      {"4097 bytes", "files", "{}" + std::string(4095, ' '), "snapshot options too large\n"},
      // The platform's provider on a host that has not trusted the agent.
      {"no provider", "no-provider", "{}", "Permission denied: *"},
      {"application list fails", "apps-fail", "{}",
       "Platform error (-25204): AXUIElementCopyAttributeValue\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const WorkerRun r = run_worker(c.tree, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with('*')) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << r.err;
      EXPECT_TRUE(r.err.ends_with('\n'));
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(SnapshotWorkerProcess, AcceptsExactly4096BytesAndAnEmptyMachine) {
  const WorkerRun full = run_worker("files", "{}" + std::string(4094, ' '));
  EXPECT_EQ(full.status, 0) << full.err;

  const WorkerRun empty = run_worker("empty", "{}");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.out.starts_with(
      R"({"platform":"macos","roots":[],"nodes":[],"truncated":false,"limit_reason":null,"elapsed_ms":)"))
      << empty.out;
}

}  // namespace

namespace {

TEST(SnapshotWorkerProcess, AFailedWriteIsReportedOnTheErrorStream) {
  // Standard output closed: the write fails, the text says why.
  process::Command cmd("/bin/sh");
  cmd.args({"-c", std::string("printf '{}' | '") + PELM_SNAPSHOT_WORKER_FIXTURE + "' files >&-"})
      .timeout(std::chrono::seconds(60));
  auto r = process::run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code(), 1);
  EXPECT_EQ(r->err, "Bad file descriptor (os error 9)\n");
}

}  // namespace
