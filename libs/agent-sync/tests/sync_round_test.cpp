#include <gtest/gtest.h>

#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_round.hpp"

namespace brenvia::sync {
namespace {

// Which channel holds the error, for every source kind; the other three did not run.
TEST(SyncRound, FailedSourceOutcomePutsTheErrorUnderTheSourcesChannel) {
  enum Channel { products, reporting, order_review, customers };
  const Channel expected[] = {products,  products,     products,     reporting, reporting, reporting,
                              reporting, order_review, order_review, customers, customers};
  static_assert(std::size(expected) == kErpSourceKinds.size());
  for (std::size_t kind = 0; kind < kErpSourceKinds.size(); ++kind) {
    SCOPED_TRACE(kErpSourceKinds[kind].key);
    const AgentError error = AgentError::with_message(AgentErrorCode::AGENT_INTERNAL_ERROR, "中间件内部错误：未知原因");
    const SyncRoundStatus status = failed_source_round_outcome(kind, error);
    const auto* outcome = std::get_if<SyncRoundOutcome>(&status);
    ASSERT_NE(outcome, nullptr);
    EXPECT_FALSE(outcome->authorization_code);
    const auto holds = [&](const auto& channel, Channel which) {
      if (which == expected[kind]) {
        const auto* held = std::get_if<AgentError>(&channel);
        return held != nullptr && *held == error;
      }
      return std::holds_alternative<ChannelNotRun>(channel);
    };
    EXPECT_TRUE(holds(outcome->products, products));
    EXPECT_TRUE(holds(outcome->reporting, reporting));
    EXPECT_TRUE(holds(outcome->order_review, order_review));
    EXPECT_TRUE(holds(outcome->customers, customers));
  }
}

}  // namespace
}  // namespace brenvia::sync
