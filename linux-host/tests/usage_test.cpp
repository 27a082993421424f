#include "linux-host/facilities/proc_sys/usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace usage = linux_host::usage;

TEST(Usage, KernelStatTicksAndBootTime) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<usage::CpuTicks> cpu;
    std::optional<std::int64_t> boot;
  };
  const Case cases[] = {
      // busy: user nice system irq softirq steal; total adds idle and iowait.
      {"all fields", "cpu  10 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\n",
       usage::CpuTicks{81, 531}, 1700000000},
      {"short line", "cpu 1 2 3\n", usage::CpuTicks{6, 6}, std::nullopt},
      {"no processor line", "cpu0 1 2 3 4\nbtime 5", std::nullopt, 5},
      {"unreadable field stops the line", "cpu 1 x 3 4\n", usage::CpuTicks{1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const usage::KernelStat s = usage::parse_kernel_stat(c.text);
    ASSERT_EQ(s.cpu.has_value(), c.cpu.has_value());
    if (c.cpu) {
      EXPECT_EQ(s.cpu->busy, c.cpu->busy);
      EXPECT_EQ(s.cpu->total, c.cpu->total);
    }
    EXPECT_EQ(s.boot_seconds, c.boot);
  }
}

TEST(Usage, MountLinesUndoEscapesAndSkipShortLines) {
  const auto lines = usage::parse_mounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /media/my\\040disk vfat ro,nosuid 0 0\n"
      "short line\n"
      "\n"
      "/dev/sdc1\t/mnt/\\377x\text4\trow 0 0");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].device, "/dev/sda1");
  EXPECT_EQ(lines[0].mount, "/");
  EXPECT_EQ(lines[0].fs, "ext4");
  EXPECT_FALSE(lines[0].read_only);
  EXPECT_EQ(lines[1].mount, "/media/my disk");
  EXPECT_TRUE(lines[1].read_only);
  // A byte that is not UTF-8 is replaced; "row" is no read-only option.
  EXPECT_EQ(lines[2].mount, "/mnt/\xEF\xBF\xBDx");
  EXPECT_FALSE(lines[2].read_only);
}

TEST(Usage, TheMachineAnswers) {
  auto stat = usage::kernel_stat();
  ASSERT_TRUE(stat);
  ASSERT_TRUE(stat->cpu);
  EXPECT_GE(stat->cpu->total, stat->cpu->busy);
  EXPECT_TRUE(stat->boot_seconds);
  auto memory = usage::memory_in_use_bytes();
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0u);
  auto root = usage::volume_size("/");
  ASSERT_TRUE(root);
  EXPECT_GE(root->total_bytes, root->used_bytes);
  EXPECT_FALSE(usage::volume_size("/no/such/mount"));
}

}  // namespace
