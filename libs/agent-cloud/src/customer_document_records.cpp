/*
 * Declares the JSON codecs for the customer-document records: the claim request and reply, the
 * upload metadata and ack, and the result report with its issues. Each json_codec overload is
 * picked by its json::Tag. It builds its Record once, as a function-local static, and returns a
 * reference, so all callers share one codec. Every record here skips unknown keys. Only the three
 * reply records (the claim, its customers and the upload ack) are marked array_form.
 */
#include "agent-cloud/customer_document_records.hpp"

namespace brenvia::cloud {

using json::Presence;

const json::Record<ErpDocumentClaimCustomerV1>& json_codec(json::Tag<ErpDocumentClaimCustomerV1>) {
  using R = ErpDocumentClaimCustomerV1;
  // sourceCustomerId must be present. Missing existingDocumentTypeCodes takes its default.
  static const json::Record<R> codec =
      json::Record<R>("ErpDocumentClaimCustomerV1", json::UnknownKeys::skip)
          .array_form()
          .field("sourceCustomerId", &R::source_customer_id)
          .field("existingDocumentTypeCodes", &R::existing_document_type_codes, Presence::defaulted);
  return codec;
}

const json::Record<ErpDocumentClaimV1>& json_codec(json::Tag<ErpDocumentClaimV1>) {
  using R = ErpDocumentClaimV1;
  // A claim reply may lack claimId; leaseSeconds is the only required field. Any id that does
  // arrive still has to pass the 26-character check before an upload or results call will use it.
  static const json::Record<R> codec = json::Record<R>("ErpDocumentClaimV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("claimId", &R::claim_id, Presence::optional)
                                          .field("leaseSeconds", &R::lease_seconds)
                                          .field("customers", &R::customers, Presence::defaulted);
  return codec;
}

const json::Record<ErpDocumentUploadAckV1>& json_codec(json::Tag<ErpDocumentUploadAckV1>) {
  using R = ErpDocumentUploadAckV1;
  // result is required. pageCount falls back to its default when absent.
  static const json::Record<R> codec = json::Record<R>("ErpDocumentUploadAckV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("result", &R::result)
                                          .field("pageCount", &R::page_count, Presence::defaulted);
  return codec;
}

const json::Record<ErpDocumentClaimRequestV1>& json_codec(json::Tag<ErpDocumentClaimRequestV1>) {
  using R = ErpDocumentClaimRequestV1;
  // The request body that claim_customer_document_requests posts; it holds only limit.
  static const json::Record<R> codec =
      json::Record<R>("ErpDocumentClaimRequestV1", json::UnknownKeys::skip).field("limit", &R::limit);
  return codec;
}

const json::Record<ErpDocumentUploadMetadataV1>& json_codec(json::Tag<ErpDocumentUploadMetadataV1>) {
  using R = ErpDocumentUploadMetadataV1;
  // fields is required, but a JSON null is accepted for it and read as an empty object.
  static const json::Record<R> codec =
      json::Record<R>("ErpDocumentUploadMetadataV1", json::UnknownKeys::skip)
          .field("sourceCustomerId", &R::source_customer_id)
          .field("documentTypeCode", &R::document_type_code)
          .field("fields", &R::fields, Presence::required, json::JsonObjectCodec{.null_as_empty = true});
  return codec;
}

const json::Record<ErpDocumentIssueV1>& json_codec(json::Tag<ErpDocumentIssueV1>) {
  using R = ErpDocumentIssueV1;
  // Each omit_if_none applies to the field just before it, so absent optional values are left out
  // when writing. reason is the only field that is always written.
  static const json::Record<R> codec = json::Record<R>("ErpDocumentIssueV1", json::UnknownKeys::skip)
                                          .field("documentTypeCode", &R::document_type_code, Presence::optional)
                                          .omit_if_none()
                                          .field("field", &R::field, Presence::optional)
                                          .omit_if_none()
                                          .field("reason", &R::reason)
                                          .field("imageHost", &R::image_host, Presence::optional)
                                          .omit_if_none()
                                          .field("httpStatus", &R::http_status, Presence::optional)
                                          .omit_if_none();
  return codec;
}

const json::Record<ErpDocumentCustomerResultV1>& json_codec(json::Tag<ErpDocumentCustomerResultV1>) {
  using R = ErpDocumentCustomerResultV1;
  // errorCode is written only when set, and issues only when non-empty. On reading, a missing
  // issues key yields the default.
  static const json::Record<R> codec = json::Record<R>("ErpDocumentCustomerResultV1", json::UnknownKeys::skip)
                                          .field("sourceCustomerId", &R::source_customer_id)
                                          .field("succeeded", &R::succeeded)
                                          .field("errorCode", &R::error_code, Presence::optional)
                                          .omit_if_none()
                                          .field("issues", &R::issues, Presence::defaulted)
                                          .omit_if_empty();
  return codec;
}

const json::Record<ErpDocumentResultsV1>& json_codec(json::Tag<ErpDocumentResultsV1>) {
  using R = ErpDocumentResultsV1;
  // customers is required; this is the body posted by report_customer_document_results.
  static const json::Record<R> codec =
      json::Record<R>("ErpDocumentResultsV1", json::UnknownKeys::skip).field("customers", &R::customers);
  return codec;
}

}  // namespace brenvia::cloud
