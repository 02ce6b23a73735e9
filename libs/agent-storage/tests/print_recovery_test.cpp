/*
 * Tests the print attempt recovery journal: creating an attempt, reading it back, moving it
 * between phases and listing the unfinished ones, alone or page by page. A record is checked
 * against its field rules before the store is touched. It is stored as a phase column, a time
 * column and a JSON fact with sorted keys. A transition acts as a compare-and-set against the
 * stored row, and a strict read turns away any stored row that does not decode to a valid record.
 * put_row and put_raw bypass the API to plant stored states, and begin_record and in_phase build
 * the records that tests start from and move to.
 */
#include "agent-storage/print_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent-json/tree.hpp"
#include "store_test_support.hpp"

namespace brenvia::storage {
namespace {

using testing::StoreTest;
using Phase = PrintAttemptRecoveryPhaseV1;
using Record = PrintAttemptRecoveryRecordV1;

// 18 characters, inside the 16 to 64 character id range checked below.
constexpr const char* kAttempt = "attempt-0000000001";

// A valid INITIAL record in BEGIN_PENDING. The hash mixes lower and upper case hex so that tests
// can see the case is kept.
Record begin_record(std::string attempt_id = kAttempt, std::int64_t updated = 1000) {
  Record r;
  r.attempt_id = std::move(attempt_id);
  r.shipment_unique_id = "SHIP_1";
  r.parcel_unique_id = "PARCEL-1";
  r.label_sha256 = std::string(32, 'a') + std::string(32, 'F');
  r.printer_name = "Label Printer 1";
  r.purpose = PrintAttemptRecoveryPurposeV1::INITIAL;
  r.phase = Phase::BEGIN_PENDING;
  r.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  r.updated_at_unix = updated;
  return r;
}

// The record moved to `phase`, with a spooler job number exactly where the phase needs one.
Record in_phase(Record r, Phase phase, std::int64_t updated) {
  r.phase = phase;
  r.updated_at_unix = updated;
  // A phase that needs a job gets 42, and a phase that forbids one has it cleared. Under any other
  // rule the record keeps the job it had, so RESULT_UNKNOWN inherits whatever its source carried.
  if (print_attempt_recovery_spooler_job_rule(phase) == SpoolerJobRule::PresentNonZero) {
    r.spooler_job_id = 42;
  } else if (print_attempt_recovery_spooler_job_rule(phase) == SpoolerJobRule::Absent) {
    r.spooler_job_id.reset();
  }
  return r;
}

// An error with a code and no message, for comparing non-field failures.
AgentError code(AgentErrorCode c) { return AgentError::of(c); }
// The error every field check in these tests yields: LOCAL_CONFIGURATION_FAILED with "invalid
// local storage field: " followed by the field name.
AgentError field(std::string_view name) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                  "invalid local storage field: " + std::string(name));
}

class PrintRecoveryTest : public StoreTest {
 protected:
  // Puts a row straight into the table, as a stored state to start from.
  void put_row(const Record& r) {
    // Goes through the same fact writer as create, so a planted row reads like a created one. Only
    // the phase is checked by the table's own rules, not by create.
    auto fact = PrintRecoveryFact::serialize(r);
    ASSERT_TRUE(fact);
    put_raw(r.attempt_id, print_attempt_recovery_phase_text(r.phase), *fact, r.updated_at_unix);
  }
  void put_raw(std::string_view id, std::string_view phase, std::string_view fact, std::int64_t updated) {
    // INSERT OR REPLACE lets one test overwrite the same id again and again with raw text.
    auto done = with_store(store(), [&](Connection& db) {
      return execute_statement(db,
                               "INSERT OR REPLACE INTO print_recovery(attempt_id, phase, fact_json, updated_at_unix) "
                               "VALUES (?1, ?2, ?3, ?4)",
                               id, phase, fact, updated);
    });
    ASSERT_TRUE(done) << done.error().display();
  }
  // Yields nullopt both for a missing row and for a failed read. The EXPECT marks the failed read.
  std::optional<Record> stored(std::string_view id = kAttempt) {
    auto r = get_print_recovery(store(), id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::int64_t rows() { return testing::query_int(store(), "SELECT count(*) FROM print_recovery"); }
};

// The expected fact has keys in alphabetical order, no whitespace and null for absent optional
// members. The quote and backslash are escaped, while the CJK text stays as raw UTF-8.
TEST_F(PrintRecoveryTest, CreateStoresTheRowAndItsFactByteExact) {
  Record r = begin_record();
  r.purpose = PrintAttemptRecoveryPurposeV1::REPRINT;
  r.reprint_command_id = "cmd_7";
  r.printer_name = "标签机 \"A\"\\1";
  ASSERT_TRUE(create_print_recovery(store(), r));

  EXPECT_EQ(stored(), r);
  // Phase and time also live in their own columns next to the fact.
  EXPECT_EQ(testing::query_text(store(), "SELECT phase FROM print_recovery"), "BEGIN_PENDING");
  EXPECT_EQ(testing::query_int(store(), "SELECT updated_at_unix FROM print_recovery"), 1000);
  EXPECT_EQ(testing::query_text(store(), "SELECT fact_json FROM print_recovery"),
            R"({"attemptId":"attempt-0000000001","completionMode":"STRICT_SPOOLER",)"
            R"("labelSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","parcelUniqueId":"PARCEL-1",)"
            R"("phase":"BEGIN_PENDING","printerName":"标签机 \"A\"\\1","purpose":"REPRINT","reprintCommandId":"cmd_7",)"
            R"("shipmentUniqueId":"SHIP_1","spoolerJobId":null})");

  Record job = in_phase(begin_record(), Phase::JOB_SUBMITTED, 5);
  // The largest 32-bit job id is written as a plain integer. An INITIAL record writes
  // reprintCommandId as null.
  job.spooler_job_id = 4294967295u;
  auto fact = PrintRecoveryFact::serialize(job);
  ASSERT_TRUE(fact);
  EXPECT_NE(fact->find(R"("reprintCommandId":null,)"), std::string::npos);
  EXPECT_NE(fact->find(R"("spoolerJobId":4294967295})"), std::string::npos);
}

// A second create for an existing id is a conflict whether the record is identical or differs. The
// first row stays as it was.
TEST_F(PrintRecoveryTest, CreateRefusesExistingIdsAndOtherPhases) {
  ASSERT_TRUE(create_print_recovery(store(), begin_record()));
  Record other = begin_record();
  other.printer_name = "Another";
  for (const Record& again : {begin_record(), other}) {
    auto second = create_print_recovery(store(), again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), code(AgentErrorCode::COMMAND_CONFLICT));
  }
  EXPECT_EQ(stored()->printer_name, "Label Printer 1");

  // Create accepts only BEGIN_PENDING. Another phase is rejected outright, and no second row
  // appears.
  auto ready = create_print_recovery(store(), in_phase(begin_record("attempt-0000000002"), Phase::READY_TO_SUBMIT, 1));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), code(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  EXPECT_EQ(rows(), 1);
}

// The id must be 16 to 64 characters, with no dot, colon or blank. The printer name is measured in
// bytes: 42 CJK characters at 3 bytes each plus "AB" is exactly 128, which passes. A blank name
// (the ideographic space included), a tab or a C1 control is refused. REPRINT requires a command
// id, and INITIAL forbids one. A job number in BEGIN_PENDING fails with its own field,
// print_recovery_job.
TEST_F(PrintRecoveryTest, RecordRulesRefuseBeforeTheStoreIsTouched) {
  struct Case {
    const char* what;
    void (*change)(Record&);
    const char* field;  // nullptr: accepted
  };
  const Case cases[] = {
      {"id of 15", [](Record& r) { r.attempt_id = std::string(15, 'a'); }, "print_recovery_record"},
      {"id of 16", [](Record& r) { r.attempt_id = std::string(16, 'a'); }, nullptr},
      {"id of 64", [](Record& r) { r.attempt_id = std::string(64, 'Z'); }, nullptr},
      {"id of 65", [](Record& r) { r.attempt_id = std::string(65, 'a'); }, "print_recovery_record"},
      {"id with dot", [](Record& r) { r.attempt_id = "attempt.000000001"; }, "print_recovery_record"},
      {"id with colon", [](Record& r) { r.attempt_id = "attempt:000000001"; }, "print_recovery_record"},
      {"id with blank", [](Record& r) { r.attempt_id = "attempt 000000001"; }, "print_recovery_record"},
      {"empty shipment", [](Record& r) { r.shipment_unique_id.clear(); }, "print_recovery_record"},
      {"parcel of 65", [](Record& r) { r.parcel_unique_id = std::string(65, 'p'); }, "print_recovery_record"},
      {"hash of 63", [](Record& r) { r.label_sha256.pop_back(); }, "print_recovery_record"},
      {"hash not hex", [](Record& r) { r.label_sha256[0] = 'g'; }, "print_recovery_record"},
      {"blank printer", [](Record& r) { r.printer_name = " \t\u3000"; }, "print_recovery_record"},
      {"printer of 129 bytes", [](Record& r) { r.printer_name = std::string(129, 'p'); }, "print_recovery_record"},
      {"printer of 128 bytes", [](Record& r) { r.printer_name = std::string(128, 'p'); }, nullptr},
      {"printer of 42 CJK (126 bytes) + 2", [](Record& r) {
         r.printer_name.clear();
         for (int i = 0; i < 42; ++i) r.printer_name += "标";
         r.printer_name += "AB";
       }, nullptr},
      {"printer with tab", [](Record& r) { r.printer_name = "Label\tPrinter"; }, "print_recovery_record"},
      {"printer with C1 control", [](Record& r) { r.printer_name = "Label\u0085Printer"; }, "print_recovery_record"},
      {"negative time", [](Record& r) { r.updated_at_unix = -1; }, "print_recovery_record"},
      {"reprint without command", [](Record& r) { r.purpose = PrintAttemptRecoveryPurposeV1::REPRINT; },
       "print_recovery_record"},
      {"initial with command", [](Record& r) { r.reprint_command_id = "cmd"; }, "print_recovery_record"},
      {"reprint command with dot", [](Record& r) {
         r.purpose = PrintAttemptRecoveryPurposeV1::REPRINT;
         r.reprint_command_id = "cmd.1";
       }, "print_recovery_record"},
      {"job number while pending", [](Record& r) { r.spooler_job_id = 7; }, "print_recovery_job"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh id such as "attempt-rule-100001", so accepted cases never conflict
    // with one another.
    Record r = begin_record("attempt-rule-" + std::to_string(100000 + ++index));
    c.change(r);
    auto created = create_print_recovery(store(), r);
    if (c.field == nullptr) {
      EXPECT_TRUE(created) << c.what;
    } else {
      ASSERT_FALSE(created) << c.what;
      EXPECT_EQ(created.error(), field(c.field)) << c.what;
    }
  }
  // Only the four accepted cases wrote rows: ids of 16 and 64, and the two 128-byte printer names.
  EXPECT_EQ(rows(), 4);

  // Get checks the id too. A malformed id is rejected outright, while a well-formed unknown id
  // reads as no record.
  for (const char* bad_id : {"short", "attempt.000000001", ""}) {
    auto got = get_print_recovery(store(), bad_id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), code(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }
  EXPECT_EQ(get_print_recovery(store(), "attempt-9999999999")->has_value(), false);
}

// Tries every ordered pair of phases, including staying in the same phase, against
// print_attempt_recovery_move_allowed. A refused move is a conflict and leaves the stored phase
// unchanged.
TEST_F(PrintRecoveryTest, TransitionsFollowThePhaseTable) {
  int index = 0;
  for (std::uint8_t from = 0; from < kPrintAttemptRecoveryPhaseCount; ++from) {
    for (std::uint8_t to = 0; to < kPrintAttemptRecoveryPhaseCount; ++to) {
      const auto expected = static_cast<Phase>(from);
      const auto next = static_cast<Phase>(to);
      const std::string id = "attempt-" + std::to_string(1000000000 + ++index);
      // in_phase gives both ends the job their phase needs, so only the move table decides the
      // outcome.
      Record start = in_phase(begin_record(id), expected, 10);
      put_row(start);
      Record moved = in_phase(start, next, 11);
      auto outcome = transition_print_recovery(store(), expected, moved);
      const bool allowed = print_attempt_recovery_move_allowed(expected, next);
      EXPECT_EQ(outcome.has_value(), allowed) << int(from) << " -> " << int(to);
      if (!outcome) {
        EXPECT_EQ(outcome.error(), code(AgentErrorCode::COMMAND_CONFLICT));
      }
      EXPECT_EQ(stored(id)->phase, allowed ? next : expected);
    }
  }
}

// Nothing but the phase and the job id may change. A different phase expectation, printer,
// completion mode, parcel or purpose, or an earlier time, is a conflict that leaves the row whole.
TEST_F(PrintRecoveryTest, TransitionIsACompareAndSetOnPhaseIdentityJobAndTime) {
  Record ready = in_phase(begin_record(), Phase::READY_TO_SUBMIT, 100);
  put_row(ready);

  struct Case {
    const char* what;
    Phase expected;
    void (*change)(Record&);
    bool accepted;
  };
  // Each case starts from the READY_TO_SUBMIT row above and tries to move it to JOB_SUBMITTED.
  const Case cases[] = {
      {"expects another phase", Phase::BEGIN_PENDING, [](Record&) {}, false},
      {"other printer", Phase::READY_TO_SUBMIT, [](Record& r) { r.printer_name = "Other"; }, false},
      {"other completion mode", Phase::READY_TO_SUBMIT,
       [](Record& r) { r.completion_mode = PrintCompletionModeV1::QUEUE_IDLE; }, false},
      {"other parcel", Phase::READY_TO_SUBMIT, [](Record& r) { r.parcel_unique_id = "PARCEL-2"; }, false},
      {"becomes a reprint", Phase::READY_TO_SUBMIT, [](Record& r) {
         r.purpose = PrintAttemptRecoveryPurposeV1::REPRINT;
         r.reprint_command_id = "cmd";
       }, false},
      {"one second earlier", Phase::READY_TO_SUBMIT, [](Record& r) { r.updated_at_unix = 99; }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh JOB_SUBMITTED copy at time 100 and changes one thing.
    Record next = in_phase(ready, Phase::JOB_SUBMITTED, 100);
    c.change(next);
    auto outcome = transition_print_recovery(store(), c.expected, next);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), code(AgentErrorCode::COMMAND_CONFLICT)) << c.what;
    EXPECT_EQ(stored(), ready) << c.what;
  }

  auto no_job = in_phase(ready, Phase::JOB_SUBMITTED, 100);
  // JOB_SUBMITTED needs a non-zero job, so both 0 and absent fail the field check rather than
  // conflicting.
  no_job.spooler_job_id = 0;
  EXPECT_EQ(transition_print_recovery(store(), Phase::READY_TO_SUBMIT, no_job).error(), field("print_recovery_job"));
  no_job.spooler_job_id.reset();
  EXPECT_EQ(transition_print_recovery(store(), Phase::READY_TO_SUBMIT, no_job).error(), field("print_recovery_job"));

  // Same time is allowed; the label hash may change letter case and the fact keeps the new case.
  Record submitted = in_phase(ready, Phase::JOB_SUBMITTED, 100);
  // The same hash in the opposite letter case counts as unchanged, yet the fact is rewritten with
  // the new case.
  submitted.label_sha256 = std::string(32, 'A') + std::string(32, 'f');
  ASSERT_TRUE(transition_print_recovery(store(), Phase::READY_TO_SUBMIT, submitted));
  EXPECT_EQ(stored(), submitted);
  EXPECT_NE(testing::query_text(store(), "SELECT fact_json FROM print_recovery")->find(submitted.label_sha256),
            std::string::npos);

  Record pending = in_phase(submitted, Phase::COMPLETION_PENDING_SERVER, 101);
  // The job number is fixed once submitted: 43 against the stored 42 is a conflict.
  pending.spooler_job_id = 43;
  EXPECT_EQ(transition_print_recovery(store(), Phase::JOB_SUBMITTED, pending).error(),
            code(AgentErrorCode::COMMAND_CONFLICT));
  pending.spooler_job_id = 42;
  EXPECT_TRUE(transition_print_recovery(store(), Phase::JOB_SUBMITTED, pending));

  // A transition never creates a row. A missing id is a conflict, and the count stays at one.
  Record missing = in_phase(begin_record("attempt-0000000099"), Phase::READY_TO_SUBMIT, 1);
  EXPECT_EQ(transition_print_recovery(store(), Phase::BEGIN_PENDING, missing).error(),
            code(AgentErrorCode::COMMAND_CONFLICT));
  EXPECT_EQ(rows(), 1);
}

TEST_F(PrintRecoveryTest, ReadyToSubmitMayEndUnknownWithOrWithoutAJob) {
  // Run once with no job and once with job 77. in_phase leaves the job alone for RESULT_UNKNOWN,
  // so it is set explicitly here.
  for (std::optional<std::uint32_t> job : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{77}}) {
    const std::string id = job ? "attempt-with-job-1" : "attempt-no-job-001";
    Record ready = in_phase(begin_record(id), Phase::READY_TO_SUBMIT, 5);
    put_row(ready);
    Record unknown = in_phase(ready, Phase::RESULT_UNKNOWN, 6);
    unknown.spooler_job_id = job;
    ASSERT_TRUE(transition_print_recovery(store(), Phase::READY_TO_SUBMIT, unknown));
    EXPECT_EQ(stored(id), unknown);
  }
}

TEST_F(PrintRecoveryTest, ListsUpToSixteenIncompleteAttemptsOldestFirst) {
  // 16 incomplete rows with tied times, plus final rows that never show.
  for (int i = 0; i < 16; ++i) {
    // The prefixes 'p', 'o' and 'n' cycle, so id order differs from insertion order. Times run 50
    // - i/4, which gives four rows per time from 50 down to 47.
    const std::string id = "attempt-" + std::string(1, static_cast<char>('p' - i % 3)) + std::to_string(100000000 + i);
    put_row(in_phase(begin_record(id), i % 2 ? Phase::ABORT_PENDING : Phase::BEGIN_PENDING, 50 - i / 4));
  }
  // Final rows at time 1 would sort first if they were listed.
  for (Phase final_phase : {Phase::COMPLETED, Phase::ABORTED, Phase::RESULT_UNKNOWN}) {
    put_row(in_phase(begin_record("final-" + std::string(print_attempt_recovery_phase_text(final_phase))),
                     final_phase, 1));
  }
  auto listed = list_incomplete_print_recoveries(store());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 16u);
  for (std::size_t i = 1; i < listed->size(); ++i) {
    const Record& a = (*listed)[i - 1];
    const Record& b = (*listed)[i];
    EXPECT_TRUE(a.updated_at_unix < b.updated_at_unix ||
                (a.updated_at_unix == b.updated_at_unix && a.attempt_id < b.attempt_id));
  }

  // A 17th unfinished row makes the list fail as a whole rather than return a truncated list.
  put_row(begin_record("attempt-the-17th-one", 1));
  auto seventeen = list_incomplete_print_recoveries(store());
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), code(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));

  // The updater's own question gives the same answer from the same table.
  EXPECT_EQ(testing::query_int(store(), "SELECT EXISTS(SELECT 1 FROM print_recovery WHERE phase NOT IN "
                                        "('COMPLETED', 'ABORTED', 'RESULT_UNKNOWN'))"),
            1);
}

TEST_F(PrintRecoveryTest, PagesThroughABacklogLargerThanTheListAllows) {
  // 40 incomplete rows (tied times among them) and final rows mixed in: the list refuses, the pages read all 40
  // once, in list order, 16 at most a page.
  std::vector<Record> incomplete;
  // Ids cycle through 'z' to 't', and times run 100 + i/5, giving five ties per time. Every tenth
  // row adds a COMPLETED twin at the same time, which must never appear.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "attempt-" + std::string(1, static_cast<char>('z' - i % 7)) + std::to_string(200000000 + i);
    Record r = in_phase(begin_record(id), i % 3 ? Phase::BEGIN_PENDING : Phase::JOB_SUBMITTED, 100 + i / 5);
    put_row(r);
    incomplete.push_back(r);
    if (i % 10 == 0) put_row(in_phase(begin_record("final-" + id), Phase::COMPLETED, 100 + i / 5));
  }
  std::sort(incomplete.begin(), incomplete.end(), [](const Record& a, const Record& b) {
    return a.updated_at_unix != b.updated_at_unix ? a.updated_at_unix < b.updated_at_unix : a.attempt_id < b.attempt_id;
  });
  // 40 unfinished rows is over the cap of 16, so the unpaged list is refused.
  ASSERT_FALSE(list_incomplete_print_recoveries(store()));

  std::vector<Record> read;
  std::optional<PrintRecoveryListPosition> after;
  // Each page resumes after the last (time, id) read, which gives pages of 16, 16 and 8 and then
  // an empty page. Ten pages bound the loop if paging never ends.
  for (int page = 0; page < 10; ++page) {
    auto next = list_incomplete_print_recoveries_after(store(), after);
    ASSERT_TRUE(next);
    ASSERT_LE(next->size(), kMaxIncompletePrintRecoveries);
    if (next->empty()) break;
    read.insert(read.end(), next->begin(), next->end());
    after = PrintRecoveryListPosition{next->back().updated_at_unix, next->back().attempt_id};
  }
  EXPECT_EQ(read, incomplete);
}

TEST_F(PrintRecoveryTest, APageStopsAtAnUnreadableRow) {
  put_row(begin_record("attempt-readable-01", 5));
  // The fact lacks almost every member, so this row cannot be read.
  put_raw("attempt-unreadable1", "BEGIN_PENDING", "{\"phase\":\"BEGIN_PENDING\"}", 6);
  // The readable row at time 5 comes first, yet the page fails as a whole rather than returning
  // the rows before the bad one.
  auto first = list_incomplete_print_recoveries_after(store(), std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // Past it, the page reads again.
  auto later = list_incomplete_print_recoveries_after(store(), PrintRecoveryListPosition{6, "attempt-unreadable1"});
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

// The fact of begin_record() with one member replaced (or removed when `value` is none), keys kept in place.
std::string edited_fact(std::string_view key, std::optional<json::OrderedTree> value) {
  // The parse keeps member order, so only the named member changes. The key must be present in the
  // fact.
  auto tree = json::parse_tree_k(*PrintRecoveryFact::serialize(begin_record()));
  auto& members = *tree->as_object();
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (value) {
    it->second = std::move(*value);
  } else {
    members.erase(it);
  }
  return *json::write_tree(*tree);
}

json::OrderedTree text_value(const char* text) { return json::OrderedTree(std::string(text)); }

TEST_F(PrintRecoveryTest, StoredRowsThatDoNotReadBack) {
  const std::string good = *PrintRecoveryFact::serialize(begin_record());
  struct Case {
    const char* what;
    std::string phase;
    std::string fact;
    const char* field;  // nullptr: reads
  };
  // Each case plants a phase column and fact text, then expects either a clean read or the named
  // failing field. Extra members and any member order are accepted, but every member must be
  // present, even one whose value is null. The phase column must name a phase and agree with the
  // fact. A job must be an integer from 1 to 4294967295 written without a fraction, and only where
  // the phase allows one.
  const Case cases[] = {
      {"extra keys", "BEGIN_PENDING", R"({"zzz":[1,{"a":null}],)" + good.substr(1), nullptr},
      {"keys in another order", "BEGIN_PENDING",
       R"({"spoolerJobId":null,)" + edited_fact("spoolerJobId", std::nullopt).substr(1), nullptr},
      // SQLite's json_valid lets a lone surrogate through; the strict reader does not.
      {"lone surrogate", "BEGIN_PENDING", R"({"zzz":"\ud800",)" + good.substr(1), "print_recovery_json"},
      {"no spoolerJobId", "BEGIN_PENDING", edited_fact("spoolerJobId", std::nullopt), "print_recovery_json"},
      {"no reprintCommandId", "BEGIN_PENDING", edited_fact("reprintCommandId", std::nullopt),
       "print_recovery_command"},
      {"reprintCommandId a number", "BEGIN_PENDING", edited_fact("reprintCommandId", json::OrderedTree(std::uint64_t{1})),
       "print_recovery_command"},
      {"no printerName", "BEGIN_PENDING", edited_fact("printerName", std::nullopt), "print_recovery_json"},
      {"no completionMode", "BEGIN_PENDING", edited_fact("completionMode", std::nullopt), "print_recovery_json"},
      {"purpose lower case", "BEGIN_PENDING", edited_fact("purpose", text_value("initial")),
       "print_recovery_purpose"},
      {"phase column unknown", "begin_pending", good, "print_recovery_phase"},
      {"phase column disagrees", "JOB_SUBMITTED", good, "print_recovery_phase"},
      {"fact not an object", "BEGIN_PENDING", "[1]", "print_recovery_phase"},
      {"job 0", "BEGIN_PENDING", edited_fact("spoolerJobId", json::OrderedTree(std::uint64_t{0})), "print_recovery_job"},
      {"job 1.0", "BEGIN_PENDING", edited_fact("spoolerJobId", json::OrderedTree(json::NumText{"1.0"})),
       "print_recovery_job"},
      {"job negative", "BEGIN_PENDING", edited_fact("spoolerJobId", json::OrderedTree(std::int64_t{-1})),
       "print_recovery_job"},
      {"job too large", "BEGIN_PENDING", edited_fact("spoolerJobId", json::OrderedTree(std::uint64_t{4294967296})),
       "print_recovery_job"},
      {"job as text", "BEGIN_PENDING", edited_fact("spoolerJobId", text_value("1")), "print_recovery_json"},
      {"job where the phase has none", "BEGIN_PENDING", edited_fact("spoolerJobId", json::OrderedTree(std::uint64_t{5})),
       "print_recovery_job"},
  };
  for (const Case& c : cases) {
    // The same id is overwritten on each pass, so each case reads only its own row.
    put_raw(kAttempt, c.phase, c.fact, 1000);
    auto got = get_print_recovery(store(), kAttempt);
    if (c.field == nullptr) {
      ASSERT_TRUE(got) << c.what;
      // Every accepted variant decodes to exactly begin_record().
      EXPECT_EQ(*got, begin_record()) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), field(c.field)) << c.what;
      // A transition over such a row fails the same way and leaves it as it was.
      auto moved = transition_print_recovery(store(), Phase::BEGIN_PENDING,
                                             in_phase(begin_record(), Phase::READY_TO_SUBMIT, 1000));
      ASSERT_FALSE(moved) << c.what;
      EXPECT_EQ(moved.error(), field(c.field)) << c.what;
      // The raw fact text is byte for byte what was planted.
      EXPECT_EQ(testing::query_text(store(), "SELECT fact_json FROM print_recovery"), c.fact) << c.what;
    }
  }
}

TEST_F(PrintRecoveryTest, AFactNamingAnotherAttemptReadsByGetButFailsTheList) {
  auto fact = PrintRecoveryFact::serialize(begin_record("attempt-in-the-fact"));
  ASSERT_TRUE(fact);
  put_raw(kAttempt, "BEGIN_PENDING", *fact, 1000);
  // Get returns the attempt id from the fact, even though the row is keyed by kAttempt.
  EXPECT_EQ(stored()->attempt_id, "attempt-in-the-fact");
  // The list checks that the row key and the fact's id agree, and fails on the mismatch.
  auto listed = list_incomplete_print_recoveries(store());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), code(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
}

TEST_F(PrintRecoveryTest, APoisonedStoreFailsWithItsText) {
  // After the poison, reads and writes alike fail with the lock's message instead of touching the
  // table.
  lock_store(store())->poison();
  auto got = get_print_recovery(store(), kAttempt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED,
                                                  "local storage lock is poisoned"));
  EXPECT_EQ(create_print_recovery(store(), begin_record()).error().message, "local storage lock is poisoned");
}

// Two writers expecting the same phase: the first wins, the second sees a conflict. Run both through one handle
// (the store lock orders them) and through two connections to the same file (SQLite's write lock and the
// compare-and-set order them).
TEST_F(PrintRecoveryTest, RacingTransitionsFirstOneWins) {
  // A separate handle on the same file, so the second writer does not share the fixture's lock.
  auto second_handle = LocalStore::open(database_file());
  ASSERT_TRUE(second_handle) << second_handle.error().display();
  for (int round = 0; round < 40; ++round) {
    const std::string id = "race-attempt-" + std::to_string(100000 + round);
    Record ready = in_phase(begin_record(id), Phase::READY_TO_SUBMIT, 10);
    put_row(ready);
    // Odd rounds race across the two handles, and even rounds race through one handle.
    LocalStore& other = round % 2 ? **second_handle : store();
    const Record submit = in_phase(ready, Phase::JOB_SUBMITTED, 11);
    const Record abort = in_phase(ready, Phase::ABORT_PENDING, 11);

    // Both threads spin until go is set, so their transitions start as close together as possible.
    std::atomic<bool> go{false};
    Result<void, AgentError> first_outcome, second_outcome;
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      first_outcome = transition_print_recovery(store(), Phase::READY_TO_SUBMIT, submit);
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      second_outcome = transition_print_recovery(other, Phase::READY_TO_SUBMIT, abort);
    });
    go = true;
    a.join();
    b.join();

    // Exactly one of the two transitions succeeds.
    ASSERT_NE(first_outcome.has_value(), second_outcome.has_value()) << "round " << round;
    const Result<void, AgentError>& loser = first_outcome ? second_outcome : first_outcome;
    EXPECT_EQ(loser.error(), code(AgentErrorCode::COMMAND_CONFLICT));
    // The stored phase is the winner's target.
    EXPECT_EQ(stored(id)->phase, first_outcome ? Phase::JOB_SUBMITTED : Phase::ABORT_PENDING);
  }
}

}  // namespace
}  // namespace brenvia::storage
