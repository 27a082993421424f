// The worker client against the engine's own worker loop (over its fixture
// desktop): both ends of the pipe as built.
#include <gtest/gtest.h>

#include "pelm-agent/src/uiql/worker_client.hpp"
#include "pelm-base/src/async/runtime.hpp"

#ifdef PELM_UIQL_FIXTURE_WORKER

namespace pelm_agent::uiql_test {
namespace {

namespace async = pelm_base::async;
using namespace uiql_worker;
using pelm_accessibility::uiql::read_query;

TEST(WorkerInterop, QueriesAndAScreenshotRoundTrip) {
  async::Runtime rt{async::RuntimeOptions::current_thread()};
  WorkerClient client(PELM_UIQL_FIXTURE_WORKER, {}, false);
  auto exchange = [&](const char* text) {
    auto q = read_query(text);
    EXPECT_TRUE(q) << text;
    return rt.block_on(client.exchange(std::move(*q)));
  };
  auto context = exchange(R"({"op":"context"})");
  ASSERT_EQ(context.index(), 0u);

  auto found = exchange(R"({"op":"find","scope":{"pid":100},"selector":"window"})");
  ASSERT_EQ(found.index(), 0u);
  const auto& items = std::get<uiql::QueryResult>(found).items;
  ASSERT_FALSE(items.empty());
  const auto* ref = items[0].if_object()->find("ref");
  ASSERT_NE(ref, nullptr);

  const std::string shot =
      R"({"op":"screenshot","ref":")" + std::string(ref->as_string()) + R"("})";
  auto image = exchange(shot.c_str());
  if (image.index() == 3) {
    // The worker's own refusal (its encoder may not be in this build) still
    // came over the pipe intact: no transport failure.
    const auto& e = std::get<uiql::QueryError>(image);
    EXPECT_NE(e.code, "worker_failed");
    EXPECT_NE(e.code, "timeout");
  } else {
    ASSERT_EQ(image.index(), 1u);
    const auto& r = std::get<uiql::ImageResult>(image);
    EXPECT_TRUE(r.image.valid());
    EXPECT_EQ(r.bytes.size(), r.image.byte_length);
  }

  // An action without the grant is refused by the client before the worker.
  auto refused = exchange(R"({"op":"click","ref":"x"})");
  ASSERT_EQ(refused.index(), 3u);
  EXPECT_EQ(std::get<uiql::QueryError>(refused).code, "permission_denied");
}

}  // namespace
}  // namespace pelm_agent::uiql_test

#endif
