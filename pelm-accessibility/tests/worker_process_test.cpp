// The UIQL worker as a real process, spoken to by an independent Python
// client over its pipes.
#include <gtest/gtest.h>

#include "pelm-base/src/process/process.hpp"

namespace pelm_accessibility {
namespace {

namespace process = pelm_base::process;

TEST(WorkerProcess, IndependentClientScenarios) {
  process::Command cmd("/usr/bin/python3");
  cmd.args({PELM_UIQL_CLIENT_SCRIPT, PELM_UIQL_FIXTURE_WORKER});
  auto r = process::run(cmd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code(), 0) << r->out << r->err;
  EXPECT_EQ(r->out.find("FAILED"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace pelm_accessibility
