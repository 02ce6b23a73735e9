// How the order-review channel reads a source: streamed row by row, so the stages keep only what they build
// from the rows, with the row cap enforced while the rows arrive.
#pragma once

#include <cstdint>
#include <functional>

#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/order_review.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

using ReviewRowSink = std::function<void(const ErpRow& row)>;

// Hands each row of the source to `take_row` as it arrives. True when the whole result was read (rows_read
// and source_read then set); false with the stage's error code set otherwise. A result passing `row_cap`
// rows ends the read at the first row beyond it, that row unseen, as ERP_SQL_FAILED with one invalid row.
bool read_review_source(const ErpSyncContext& context, const ErpSourceConfiguration& source,
                        OrderReviewStageCounters& counters, const ReviewRowSink& take_row,
                        std::uint64_t row_cap = kOrderReviewMaxSourceRows);

}  // namespace brenvia::sync
