/*
 * Delivers queued order-review events from the store to the cloud and settles each fetched row in
 * the store: acknowledged, put back with a growing delay, or closed as failed. Station-catalogue
 * events are sent one request per row, while every readable due fact goes out in one batch request
 * whose reply is matched back to the sent rows by event id. Each settlement also updates the stage
 * counters and, except for an acknowledgement, the stage's error code. A store failure or
 * AUTHORIZATION_REJECTED returns at once, leaving the rows not yet handled as they are.
 */
#include "order_review_upload.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;
using storage::DueOrderReviewEvent;
using storage::OrderReviewEventType;

// A payload that cannot be used is closed under this text directly: it is the store's content that is
// wrong, not the cloud's answer.
constexpr std::string_view kUnusablePayloadText = "LOCAL_CONFIGURATION_FAILED";

// The delays passed here are 30 to 3600 seconds; the comparison clamps to the largest int64
// instead of overflowing when `now` is within `delay` of it.
std::int64_t saturating_add(std::int64_t now, std::int64_t delay) {
  return now > std::numeric_limits<std::int64_t>::max() - delay ? std::numeric_limits<std::int64_t>::max()
                                                                : now + delay;
}

// Counters change only after the store has recorded the failure, so a failed store call leaves
// them as they were.
Result<void, AgentError> fail_row(const OrderReviewUploadContext& context, const DueOrderReviewEvent& row,
                                  std::string_view text, Code code, OrderReviewStageCounters& counters) {
  auto failed = context.store.fail_review_event(context.source_id, context.client_id, row.event_type, row.event_id, text);
  if (!failed) return failed;
  saturating_increment(counters.rejected);
  counters.error_code = code;
  return {};
}

// Closes the row with the stored text mapped from ERP_SYNC_REJECTED.
Result<void, AgentError> refuse_row(const OrderReviewUploadContext& context, const DueOrderReviewEvent& row,
                                    OrderReviewStageCounters& counters) {
  return fail_row(context, row, order_review_error_text(Code::ERP_SYNC_REJECTED), Code::ERP_SYNC_REJECTED, counters);
}

Result<void, AgentError> close_unusable_row(const OrderReviewUploadContext& context, const DueOrderReviewEvent& row,
                                            OrderReviewStageCounters& counters) {
  return fail_row(context, row, kUnusablePayloadText, Code::LOCAL_CONFIGURATION_FAILED, counters);
}

// Removes the row from the queue and counts it as acknowledged; the error code is left untouched.
Result<void, AgentError> acknowledge_row(const OrderReviewUploadContext& context, const DueOrderReviewEvent& row,
                                         OrderReviewStageCounters& counters) {
  auto done = context.store.ack_review_event(context.source_id, context.client_id, row.event_type, row.event_id);
  if (!done) return done;
  saturating_increment(counters.acknowledged);
  return {};
}

// ---- Facts --------------------------------------------------------------------------------------------------

struct KeptFact {
  // Points into the caller's `due` vector, so a KeptFact is only usable while that vector lives
  // unchanged.
  const DueOrderReviewEvent* row;
  cloud::EnterpriseOrderReviewFactV1 fact;
};

// The reply answers exactly the facts sent: one result per fact, each naming a sent event id once, with that
// fact's sourceOrderRef. Gives each sent event id's result, or nothing for any other reply.
std::optional<std::unordered_map<std::string_view, const cloud::OrderReviewFactUploadItemResultV1*>> match_results(
    const std::vector<KeptFact>& kept, const cloud::OrderReviewFactsBatchUploadResponseV1& reply) {
  // Count checks come first: three facts sent but two results listed is refused before any id is
  // looked at.
  if (reply.item_count != kept.size() || reply.results.size() != kept.size()) return std::nullopt;
  std::unordered_map<std::string_view, const KeptFact*> sent;
  sent.reserve(kept.size());
  // The keys view the event ids held in `kept`, so the returned map is only valid while `kept`
  // lives.
  for (const KeptFact& one : kept) sent.emplace(one.fact.event_id, &one);
  std::unordered_map<std::string_view, const cloud::OrderReviewFactUploadItemResultV1*> results;
  results.reserve(kept.size());
  for (const auto& result : reply.results) {
    auto fact = sent.find(result.event_id);
    // Refuses an unknown event id, a sourceOrderRef differing from the sent fact's, or an id
    // answered twice; with equal counts this means every sent id is answered exactly once.
    if (fact == sent.end() || fact->second->fact.source_order_ref != result.source_order_ref ||
        !results.emplace(fact->first, &result).second) {
      return std::nullopt;
    }
  }
  return results;
}

// Stops at the first store failure; rows before it stay rescheduled.
Result<void, AgentError> reschedule_all(const OrderReviewUploadContext& context, const std::vector<KeptFact>& kept,
                                        Code code, OrderReviewStageCounters& counters) {
  for (const KeptFact& one : kept) {
    if (auto done = reschedule_review_event(context, *one.row, code, counters); !done) return done;
  }
  return {};
}

}  // namespace

// The listed codes keep their own text in the stored row; any other code is stored under the
// single generic text.
std::string_view order_review_error_text(AgentErrorCode code) noexcept {
  switch (code) {
    case Code::AUTHORIZATION_REJECTED:
    case Code::BACKEND_UNAVAILABLE:
    case Code::INVALID_SERVER_RESPONSE:
    case Code::ERP_DATABASE_CONNECTION_FAILED:
    case Code::ERP_DATABASE_TIMEOUT:
    case Code::ERP_SQL_FAILED:
    case Code::ERP_ROW_INVALID:
    case Code::ERP_SYNC_REJECTED:
      return agent_error_code_text(code);
    default:
      return "ORDER_REVIEW_SYNC_FAILED";
  }
}

// The delay is 30 seconds doubled per attempt, capped: 0 attempts give 30, 3 give 240, 6 give
// 1920, and from 7 on 3840 is cut to 3600.
std::int64_t review_retry_delay_seconds(std::uint32_t attempts) noexcept {
  const std::int64_t delay = std::int64_t{30} << std::min<std::uint32_t>(attempts, 7);
  return std::min<std::int64_t>(delay, 3600);
}

Result<void, AgentError> reschedule_review_event(const OrderReviewUploadContext& context,
                                                 const DueOrderReviewEvent& row, AgentErrorCode code,
                                                 OrderReviewStageCounters& counters) {
  // The attempt count the row already has picks the delay, so each retry waits longer up to the
  // one-hour cap.
  const std::int64_t next_attempt =
      saturating_add(context.clock.now_unix_seconds(), review_retry_delay_seconds(row.attempts));
  auto done = context.store.retry_review_event(context.source_id, context.client_id, row.event_type, row.event_id,
                                               next_attempt, order_review_error_text(code));
  if (!done) return done;
  saturating_increment(counters.rescheduled);
  counters.error_code = code;
  return {};
}

Result<void, AgentError> upload_station_catalog_events(const OrderReviewUploadContext& context,
                                                       OrderReviewStageCounters& counters) {
  auto due = context.store.fetch_due_review_events(context.source_id, context.client_id,
                                                   OrderReviewEventType::station_catalog,
                                                   context.clock.now_unix_seconds(), kStationRowsPerDrain);
  if (!due) return fail(std::move(due).error());

  for (const DueOrderReviewEvent& row : *due) {
    auto catalog = cloud::read_order_review_station_catalog(row.payload_json);
    // Rows whose payload does not parse, holds no values or holds more than one chunk of 500 are
    // closed without being sent.
    if (!catalog || catalog->source_values.empty() || catalog->source_values.size() > 500) {
      if (auto done = close_unusable_row(context, row, counters); !done) return done;
      continue;
    }

    auto reply = context.cloud.upload_order_review_station_catalog(context.token, *catalog);
    Result<void, AgentError> settled;
    if (reply) {
      // Delivery counts as confirmed only when the cloud reports between 1 and the number of
      // values sent and a non-blank sync time; otherwise the row goes again as
      // INVALID_SERVER_RESPONSE.
      const bool confirmed = reply->source_value_count >= 1 &&
                             reply->source_value_count <= catalog->source_values.size() &&
                             !is_blank(reply->synced_at);
      settled = confirmed ? acknowledge_row(context, row, counters)
                          : reschedule_review_event(context, row, Code::INVALID_SERVER_RESPONSE, counters);
    } else if (reply.error().code == Code::AUTHORIZATION_REJECTED) {
      // The rows not handled yet stay as they are; the round asks for a new authorization.
      return fail(std::move(reply).error());
    } else if (reply.error().code == Code::ERP_SYNC_REJECTED) {
      // A refusal is final for this row: it is closed, not retried.
      settled = refuse_row(context, row, counters);
    } else {
      // Any other failure, such as an unavailable backend, puts the row back with its backoff
      // under that code.
      settled = reschedule_review_event(context, row, reply.error().code, counters);
    }
    // A store failure ends the drain; rows after this one stay due.
    if (!settled) return settled;
  }
  return {};
}

Result<void, AgentError> upload_order_review(const OrderReviewUploadContext& context,
                                             OrderReviewStageCounters& counters) {
  auto due = context.store.fetch_due_review_events(context.source_id, context.client_id,
                                                   OrderReviewEventType::review_fact, context.clock.now_unix_seconds(),
                                                   kFactRowsPerDrain);
  if (!due) return fail(std::move(due).error());

  std::vector<KeptFact> kept;
  kept.reserve(due->size());
  for (const DueOrderReviewEvent& row : *due) {
    auto fact = cloud::read_order_review_fact(row.payload_json);
    // A payload that names another event would be settled under the wrong row: closed, never sent.
    if (!fact || fact->event_id != row.event_id) {
      // The row is closed at once; the facts after it are still read and sent.
      if (auto done = close_unusable_row(context, row, counters); !done) return done;
      continue;
    }
    kept.push_back(KeptFact{&row, std::move(*fact)});
  }
  // With no readable fact, no request is made.
  if (kept.empty()) return {};

  cloud::OrderReviewFactsBatchUploadV1 batch;
  batch.items.reserve(kept.size());
  // The facts are copied into the request so `kept` still holds them for matching the reply.
  for (const KeptFact& one : kept) batch.items.push_back(one.fact);
  auto reply = context.cloud.upload_order_review_facts(context.token, batch);
  if (!reply) {
    const Code code = reply.error().code;
    if (code == Code::AUTHORIZATION_REJECTED) return fail(std::move(reply).error());
    if (code == Code::ERP_SYNC_REJECTED) {
      // The cloud refused the request as a whole: every sent fact is closed. Putting them back would keep
      // the same refused batch at the head of a queue taken oldest first, in front of every newer fact.
      for (const KeptFact& one : kept) {
        if (auto done = refuse_row(context, *one.row, counters); !done) return done;
      }
      return {};
    }
    // Any other error, such as a timeout, puts every sent fact back with its own backoff under
    // that error's code.
    return reschedule_all(context, kept, code, counters);
  }

  auto results = match_results(kept, *reply);
  // An answer that does not match what was sent settles nothing as delivered: everything goes again.
  if (!results) return reschedule_all(context, kept, Code::INVALID_SERVER_RESPONSE, counters);

  for (const KeptFact& one : kept) {
    // Each kept id is present because match_results accepted the reply only when it named every
    // sent id once.
    const cloud::OrderReviewFactUploadItemResultV1& result = *results->at(one.fact.event_id);
    Result<void, AgentError> settled;
    // Any status other than FAILED counts as delivered; a FAILED result is retried as
    // BACKEND_UNAVAILABLE when the cloud marks it retryable and closed otherwise.
    if (result.status != cloud::OrderReviewFactUploadStatus::FAILED) {
      settled = acknowledge_row(context, *one.row, counters);
    } else if (result.retryable) {
      settled = reschedule_review_event(context, *one.row, Code::BACKEND_UNAVAILABLE, counters);
    } else {
      settled = refuse_row(context, *one.row, counters);
    }
    // A store failure stops settling; facts after this one keep their earlier queue state.
    if (!settled) return settled;
  }
  return {};
}

}  // namespace brenvia::sync
