// The customer rules: how the rows of the customer query become customer records and invalid keys, and how
// those are cut into upload batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/erp_upload_records.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/erp_customers.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_rows.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

// The limit of the extra object: its compact text plus one byte per member and one per separator, which is
// the length of the text written with ": " and ", ".
inline constexpr std::size_t kCustomerExtraLimitBytes = 4096;

// A timestamp text (date, "T" or a blank, time, optional fraction of 1 to 9 digits, optional offset "Z", "z"
// or "+hh:mm"/"-hh:mm") in its normalized form: "T" at byte 10 and "Z" appended when no offset was written.
// None for anything else, a bare date included. The text must already be free of control characters.
std::optional<std::string> normalize_timestamp(std::string_view text);

// Tab, line feed and carriage return become blanks, every other control character goes, then white space is
// trimmed from both ends.
std::string clean_member_text(std::string_view text);

struct CustomerRows {
  std::vector<json::CanonicalTree> records;  // valid customers, in order of first appearance
  std::vector<std::string> invalid_keys;     // customers with an invalid entry, in order of first appearance
  // Rows read, invalid-row count and samples; `customers` is left for the run to fill.
  CustomerSyncSummary summary;
};

// The customer rows one at a time, in the order they arrive, keeping only the customers built from them: a
// row without a usable key is counted under "第 N 行" and dropped, a repeated key makes the customer invalid
// (DUPLICATE_KEY) whatever its rows held.
class CustomerRowReader {
 public:
  void add(const ErpRow& row);
  CustomerRows finish() &&;

 private:
  // One customer as the run keeps it until the batches are built.
  struct Entry {
    std::string key;
    std::optional<json::CanonicalTree> record;
    std::string_view failed_field;  // used when there is no record
    ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::INVALID_VALUE;
  };

  CustomerRows result_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> seen_;
  std::size_t rows_ = 0;
};

// The rows already in hand through the same reader.
CustomerRows convert_customer_rows(const ErpRows& rows);

// Batches of up to 200 records and up to 200 invalid keys; at least one batch; `complete` on the last only.
std::vector<cloud::ErpCustomerSyncBatchV1> customer_batches(const std::string& sync_id,
                                                            std::vector<json::CanonicalTree> records,
                                                            std::vector<std::string> invalid_keys);

}  // namespace brenvia::sync
