/*
 * Turns one shipping operation into exactly one call on the cloud's machine-shipping client and
 * its reply into the matching result kind. The switch reads the operation's kind, takes the body
 * of that kind out of the variant, and calls the client with the borrowed token. wrap_reply then
 * either passes the client's error on unchanged or hands the reply to the result factory for that
 * kind. Three kinds are built by hand: the parcel label becomes Base64 text in wiping memory, an
 * executed recovery authorization echoes the requested id, and the print-check list is wrapped in
 * its list record. wipe_shipping_result lets callers clear a label result they drop.
 */
#include "shipping/shipping_executor.hpp"

#include "agent-core/encoding.hpp"
#include "agent-core/secret.hpp"

#include <utility>

namespace brenvia::service {
namespace {

namespace so = shipping_operation;
using Kind = ShippingOperationKindV1;
using Rpc = ShippingRpcResultV1;

// The reply is moved into the factory, so the body is never copied. Wrap is either a result
// factory such as Rpc::shipment or parcel_label_result.
template <class T, class Wrap>
cloud::CloudResult<Rpc> wrap_reply(cloud::CloudResult<T> reply, Wrap wrap) {
  if (!reply) return fail(std::move(reply).error());
  return wrap(std::move(*reply));
}

// Relies on kind() agreeing with the alternative the variant holds; std::get throws
// std::bad_variant_access when they disagree.
template <class Body>
Body& body_of(ShippingRpcOperationV1& operation) {
  return std::get<Body>(operation);
}

// The label leaves as Base64 text; the bytes are wiped (SecretBuffer) when `label` goes out of scope here.
Rpc parcel_label_result(cloud::ParcelLabelFile label) {
  ShippingParcelLabelV1 body;
  // Encoded straight into wiping memory of the exact size: no stray copy of the text is left behind.
  body.pdf_base64 = SecretText(base64_encode_secret(label.pdf.bytes()));
  label.pdf.clear();
  // The digest goes out as received beside the text; nothing here compares it with the bytes.
  body.sha256 = std::move(label.sha256);
  return Rpc::parcel_label(std::move(body));
}

}  // namespace

// The operation is taken by value so that its bodies can be moved from, as the recovery
// authorization id is below. Every case returns, so control reaches the end only for a kind the
// switch does not list.
cloud::CloudResult<ShippingRpcResultV1> execute_shipping_operation(const cloud::MachineShippingCloud& cloud,
                                                                   std::string_view token,
                                                                   ShippingRpcOperationV1 operation) {
  switch (operation.kind()) {
    case Kind::LIST_SHIPMENTS:
      return wrap_reply(cloud.list_shipments(token, body_of<so::ListShipments>(operation).query), Rpc::shipment_list);
    case Kind::GET_SHIPMENT:
      return wrap_reply(cloud.get_shipment(token, body_of<so::GetShipment>(operation).shipment_unique_id),
                        Rpc::shipment);
    case Kind::DOWNLOAD_PARCEL_LABEL: {
      const auto& request = body_of<so::DownloadParcelLabel>(operation);
      return wrap_reply(cloud.download_parcel_label(token, request.shipment_unique_id, request.parcel_unique_id),
                        parcel_label_result);
    }
    // The bridge session of the three listing kinds is not sent: the token names the device.
    case Kind::LIST_TEST_ORDER_ACCOUNTS:
      return wrap_reply(cloud.list_test_order_accounts(token), Rpc::test_order_accounts);
    case Kind::LIST_AUTOMATION_ACCOUNTS:
      return wrap_reply(cloud.list_automation_accounts(token), Rpc::automation_accounts);
    case Kind::GET_AUTOMATION_RUN_ACCOUNTS: {
      const auto& request = body_of<so::GetAutomationRunAccounts>(operation);
      // Unlike the listing kinds, the run's accounts are asked for with the bridge session and run
      // id the request carries.
      return wrap_reply(cloud.fetch_automation_run_accounts(token, request.bridge_session_id, request.run_id),
                        Rpc::automation_run_accounts);
    }
    case Kind::POLL_NEXT_AUTOMATION_SHIPMENT: {
      const auto& request = body_of<so::PollNextAutomationShipment>(operation);
      // The cloud gets the shipments to skip and the printer targets ready now, exactly as the
      // operation carries them.
      return wrap_reply(cloud.poll_next_automation_shipment(token, request.bridge_session_id, request.run_id,
                                                            request.account_unique_id,
                                                            request.excluded_shipment_unique_ids,
                                                            request.ready_printer_targets),
                        Rpc::automation_poll);
    }
    case Kind::LIST_TEST_ORDERS:
      return wrap_reply(cloud.list_test_orders(token, body_of<so::ListTestOrders>(operation).query),
                        Rpc::test_order_list);
    case Kind::LIST_PLATFORM_ORDER_POOL:
      return wrap_reply(cloud.list_platform_order_pool(token, body_of<so::ListPlatformOrderPool>(operation).query),
                        Rpc::platform_order_pool);
    case Kind::PROCESS_SELECTED_CANDIDATE:
      return wrap_reply(
          cloud.process_selected_candidate(token, body_of<so::ProcessSelectedCandidate>(operation).request),
          Rpc::candidate_result);
    case Kind::PROCESS_TEST_ORDER:
      return wrap_reply(cloud.process_test_order(token, body_of<so::ProcessTestOrder>(operation).request),
                        Rpc::candidate_result);
    case Kind::TEST_BATCH_STEP: {
      const auto& request = body_of<so::TestBatchStep>(operation);
      // A test-batch step is keyed by the command id and the item's index in the batch.
      return wrap_reply(cloud.run_test_batch_step(token, request.command_id, request.item_index, request.request),
                        Rpc::test_batch_step);
    }
    case Kind::BACKFILL_SHIPMENT:
      return wrap_reply(cloud.backfill_shipment(token, body_of<so::BackfillShipment>(operation).shipment_unique_id),
                        Rpc::backfilled_shipment);
    case Kind::BEGIN_PRINT_ATTEMPT: {
      const auto& request = body_of<so::BeginPrintAttempt>(operation);
      return wrap_reply(cloud.begin_print_attempt(token, request.shipment_unique_id, request.request),
                        Rpc::print_attempt);
    }
    case Kind::BEGIN_REPRINT_ATTEMPT: {
      const auto& request = body_of<so::BeginReprintAttempt>(operation);
      return wrap_reply(cloud.begin_reprint_attempt(token, request.bridge_session_id, request.command_id,
                                                    request.shipment_unique_id, request.request),
                        Rpc::print_attempt);
    }
    case Kind::COMPLETE_PRINT_ATTEMPT: {
      const auto& request = body_of<so::CompletePrintAttempt>(operation);
      return wrap_reply(cloud.complete_print_attempt(token, request.attempt_id, request.request), Rpc::print_attempt);
    }
    case Kind::ABORT_PRINT_ATTEMPT:
      return wrap_reply(cloud.abort_print_attempt(token, body_of<so::AbortPrintAttempt>(operation).attempt_id),
                        Rpc::print_attempt);
    case Kind::MARK_PRINT_ATTEMPT_UNKNOWN: {
      const auto& request = body_of<so::MarkPrintAttemptUnknown>(operation);
      return wrap_reply(cloud.mark_print_attempt_unknown(token, request.attempt_id, request.request),
                        Rpc::print_attempt);
    }
    case Kind::EXECUTE_RECOVERY_AUTHORIZATION: {
      // The reference is not const because the id is moved into the result once execution
      // succeeds.
      auto& request = body_of<so::ExecuteRecoveryAuthorization>(operation);
      // The client accepts only an answer that names this authorization and applied it, so the request's id
      // is the one executed.
      auto executed =
          cloud.execute_recovery_authorization(token, request.bridge_session_id, request.recovery_authorization_id);
      // On success the client's answer itself is dropped; only the fact of success is used.
      if (!executed) return fail(std::move(executed).error());
      return Rpc::recovery_authorization_executed(
          RecoveryAuthorizationExecutedV1{std::move(request.recovery_authorization_id)});
    }
    case Kind::LIST_PRINT_CHECKS: {
      // No body is read: the token alone selects the device whose checks are listed.
      auto checks = cloud.list_print_checks(token);
      if (!checks) return fail(std::move(checks).error());
      // Built by hand because the result holds the list inside a ShippingPrintCheckListV1 record.
      return Rpc::print_checks(ShippingPrintCheckListV1{std::move(*checks)});
    }
    case Kind::RESOLVE_PRINT_CHECK: {
      const auto& request = body_of<so::ResolvePrintCheck>(operation);
      return wrap_reply(cloud.resolve_print_check(token, request.attempt_id, request.outcome),
                        Rpc::print_check_resolution);
    }
  }
  // Unreachable: every kind has its row above.
  return fail(cloud::cloud_error(AgentErrorCode::AGENT_INTERNAL_ERROR));
}

void wipe_shipping_result(ShippingRpcResultV1& result) noexcept {
  // Only a PARCEL_LABEL body carries label text. Assigning an empty SecretText replaces it, and
  // any other kind passes through untouched.
  if (auto* label = std::get_if<ShippingParcelLabelV1>(&result.body())) label->pdf_base64 = SecretText();
}

}  // namespace brenvia::service
