// The automatic run's rotation against scripted cloud operations: which account lists are accepted, when the
// list is loaded again, how the cursor moves, which answers count as skipped, and which poll errors end a round.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent-shipping/automatic_run.hpp"
#include "unused_shipping_operations.hpp"

namespace brenvia::shipping {
namespace {

using Code = AgentErrorCode;
using PollStatus = ShippingAutomationPollStatusV1;

constexpr std::string_view kSession = "session-1";
constexpr std::string_view kRun = "run_01";

// One recorded poll; its arguments are copied so they can be compared after the call has returned.
struct PollCall {
  std::string bridge_session_id;
  std::string run_id;
  std::string account_unique_id;
  std::vector<std::string> excluded;
  std::vector<ShippingPrinterTargetV1> targets;
};

// Answers the two automation operations from scripts and records every call; an unscripted call is a test
// failure, as is any other operation.
class ScriptedOperations final : public testing::UnusedShippingOperations {
 public:
  using PollAnswer = Result<ShippingAutomationPollResultV1, AgentError>;

  // Each list call takes the front answer; the members are mutable because the operations they
  // serve are const overrides.
  mutable std::deque<Result<ShippingAutomationRunAccountsV1, AgentError>> account_answers;
  mutable std::map<std::string, std::deque<PollAnswer>> poll_answers;  // by account; empty: plain idle
  // Counts every list call, scripted or not, so tests can prove that a reload happened or did not.
  mutable int account_calls = 0;
  mutable std::pair<std::string, std::string> account_call_ids;  // session and run of the last list call
  mutable std::vector<PollCall> polls;

  Result<ShippingAutomationRunAccountsV1, AgentError> get_automation_run_accounts(std::string_view bridge_session_id,
                                                                                 std::string_view run_id) const override {
    // The call is counted and its ids are kept before the script is checked, so even an unscripted
    // call shows up in both.
    ++account_calls;
    account_call_ids = {std::string(bridge_session_id), std::string(run_id)};
    if (account_answers.empty()) {
      ADD_FAILURE() << "unscripted account list call";
      return fail(AgentError::of(Code::AGENT_INTERNAL_ERROR));
    }
    auto answer = std::move(account_answers.front());
    account_answers.pop_front();
    return answer;
  }

  Result<ShippingAutomationPollResultV1, AgentError> poll_next_automation_shipment(
      std::string_view bridge_session_id, std::string_view run_id, std::string_view account_unique_id,
      const std::vector<std::string>& excluded, const std::vector<ShippingPrinterTargetV1>& targets) const override {
    polls.push_back(PollCall{std::string(bridge_session_id), std::string(run_id), std::string(account_unique_id),
                             excluded, targets});
    // operator[] creates an empty queue for an account that has no script, and that queue answers
    // plain idle with no shipment.
    auto& queue = poll_answers[std::string(account_unique_id)];
    if (queue.empty()) return ShippingAutomationPollResultV1{PollStatus::IDLE, std::string(account_unique_id), {}};
    auto answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  // Gives the account ids of the recorded polls in call order; tests clear polls between picks to
  // look at a single round.
  std::vector<std::string> polled_accounts() const {
    std::vector<std::string> out;
    for (const PollCall& call : polls) out.push_back(call.account_unique_id);
    return out;
  }
};

// Accounts differ only by id; the platform code, platform name and account label are fixed.
ShippingAccountV1 account(std::string unique_id) {
  return ShippingAccountV1{std::move(unique_id), "PDD", "拼多多", "店铺一"};
}

// Builds a valid list for kRun with selection version 7 by default, 1500 ms between orders and a
// 20 s idle poll, which the tests expect back as the picks' delays.
ShippingAutomationRunAccountsV1 run_accounts(std::vector<std::string> ids, std::uint64_t version = 7) {
  ShippingAutomationRunAccountsV1 out;
  out.run_id = std::string(kRun);
  out.account_selection_version = version;
  for (std::string& id : ids) out.accounts.push_back(account(std::move(id)));
  out.next_order_interval_ms = 1500;
  out.idle_order_poll_interval_seconds = 20;
  return out;
}

ShipmentV1 shipment(std::string unique_id) {
  ShipmentV1 out;
  out.unique_id = std::move(unique_id);
  out.purpose = "NORMAL";
  out.status = "READY";
  return out;
}

// Builds a READY answer that carries a shipment only when an id is given.
ScriptedOperations::PollAnswer ready(std::string account_id, std::optional<std::string> shipment_id) {
  ShippingAutomationPollResultV1 out{PollStatus::READY, std::move(account_id), {}};
  if (shipment_id) out.shipment = shipment(std::move(*shipment_id));
  return out;
}
// Builds an IDLE answer that still carries a shipment, which the rotation counts as skipped.
ScriptedOperations::PollAnswer idle_with_shipment(std::string account_id) {
  return ShippingAutomationPollResultV1{PollStatus::IDLE, std::move(account_id), shipment("S-IDLE")};
}
ScriptedOperations::PollAnswer poll_error(Code code) { return fail(AgentError::with_message(code, "cloud said no")); }

// By default nothing is excluded and there is a single SF target; the session and run are kSession
// and kRun.
Result<AutomationPick, AgentError> pick(AutomationRunState& state, const ScriptedOperations& operations,
                                        const std::vector<std::string>& excluded = {},
                                        const std::vector<ShippingPrinterTargetV1>& targets = {{"SF", "SF-76"}}) {
  return pick_next_automation_shipment(state, operations, kSession, kRun, excluded, targets);
}

// The pick of the expected kind; a failure (and a default value) otherwise.
template <class Pick>
Pick pick_of(const Result<AutomationPick, AgentError>& picked) {
  if (!picked) {
    ADD_FAILURE() << "pick failed: " << agent_error_code_text(picked.error().code);
    return Pick{};
  }
  if (!std::holds_alternative<Pick>(*picked)) {
    ADD_FAILURE() << "the pick is of the other kind";
    return Pick{};
  }
  return std::get<Pick>(*picked);
}
AutomationIdlePick idle_of(const Result<AutomationPick, AgentError>& picked) {
  return pick_of<AutomationIdlePick>(picked);
}
AutomationShipmentPick shipment_of(const Result<AutomationPick, AgentError>& picked) {
  return pick_of<AutomationShipmentPick>(picked);
}

// Each case changes one field of a valid three-account list; the boundary cases pin the inclusive
// limits of 128 accounts, 100 to 60000 ms, 1 to 300 s and 64-byte ids.
TEST(RefreshAutomationRunAccounts, AcceptsOnlyAConsistentAccountList) {
  struct Case {
    const char* name;
    std::function<void(ShippingAutomationRunAccountsV1&)> change;
    bool accepted;
  };
  // Account ids are compared exactly: "A" twice is refused, while "A" and "a" are distinct
  // accounts.
  const std::vector<Case> cases = {
      {"as built", [](ShippingAutomationRunAccountsV1&) {}, true},
      {"another run", [](ShippingAutomationRunAccountsV1& a) { a.run_id = "run_02"; }, false},
      {"run differing in case", [](ShippingAutomationRunAccountsV1& a) { a.run_id = "RUN_01"; }, false},
      {"selection version 0", [](ShippingAutomationRunAccountsV1& a) { a.account_selection_version = 0; }, false},
      {"no accounts", [](ShippingAutomationRunAccountsV1& a) { a.accounts.clear(); }, false},
      {"128 accounts",
       [](ShippingAutomationRunAccountsV1& a) {
         a.accounts.clear();
         for (int i = 0; i < 128; ++i) a.accounts.push_back(account("acct-" + std::to_string(i)));
       },
       true},
      {"129 accounts",
       [](ShippingAutomationRunAccountsV1& a) {
         a.accounts.clear();
         for (int i = 0; i < 129; ++i) a.accounts.push_back(account("acct-" + std::to_string(i)));
       },
       false},
      {"next-order interval 0.05 s", [](ShippingAutomationRunAccountsV1& a) { a.next_order_interval_ms = 50; }, false},
      {"next-order interval 0.099 s", [](ShippingAutomationRunAccountsV1& a) { a.next_order_interval_ms = 99; }, false},
      {"next-order interval 0.1 s", [](ShippingAutomationRunAccountsV1& a) { a.next_order_interval_ms = 100; }, true},
      {"next-order interval 60 s", [](ShippingAutomationRunAccountsV1& a) { a.next_order_interval_ms = 60000; }, true},
      {"next-order interval 61 s", [](ShippingAutomationRunAccountsV1& a) { a.next_order_interval_ms = 61000; }, false},
      {"idle interval 0", [](ShippingAutomationRunAccountsV1& a) { a.idle_order_poll_interval_seconds = 0; }, false},
      {"idle interval 1", [](ShippingAutomationRunAccountsV1& a) { a.idle_order_poll_interval_seconds = 1; }, true},
      {"idle interval 300", [](ShippingAutomationRunAccountsV1& a) { a.idle_order_poll_interval_seconds = 300; }, true},
      {"idle interval 301", [](ShippingAutomationRunAccountsV1& a) { a.idle_order_poll_interval_seconds = 301; }, false},
      {"account id empty", [](ShippingAutomationRunAccountsV1& a) { a.accounts[1].unique_id.clear(); }, false},
      {"account id of 64 bytes", [](ShippingAutomationRunAccountsV1& a) { a.accounts[1].unique_id = std::string(64, 'a'); },
       true},
      {"account id of 65 bytes", [](ShippingAutomationRunAccountsV1& a) { a.accounts[1].unique_id = std::string(65, 'a'); },
       false},
      {"account id with a dot", [](ShippingAutomationRunAccountsV1& a) { a.accounts[1].unique_id = "acct.2"; }, false},
      {"blank platform code", [](ShippingAutomationRunAccountsV1& a) { a.accounts[2].platform_code = " \u3000"; },
       false},
      {"blank platform and account names are fine",
       [](ShippingAutomationRunAccountsV1& a) { a.accounts[0].platform_name.clear(); a.accounts[0].account_label.clear(); },
       true},
      {"repeated account id", [](ShippingAutomationRunAccountsV1& a) { a.accounts[2].unique_id = "A"; }, false},
      {"account ids differing in case", [](ShippingAutomationRunAccountsV1& a) { a.accounts[2].unique_id = "a"; }, true},
  };
  // Every case starts from a fresh state and a single scripted answer, so exactly one list call is
  // expected.
  for (const Case& c : cases) {
    ShippingAutomationRunAccountsV1 answer = run_accounts({"A", "B", "C"});
    c.change(answer);
    ScriptedOperations operations;
    operations.account_answers.push_back(answer);
    AutomationRunState state;
    const auto refreshed = refresh_automation_run_accounts(state, operations, kSession, kRun);
    EXPECT_EQ(operations.account_calls, 1) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(refreshed) << c.name;
      // An accepted list is stored as received, compared field by field with the scripted answer.
      EXPECT_EQ(state.accounts, answer) << c.name;
    } else {
      ASSERT_FALSE(refreshed) << c.name;
      EXPECT_EQ(refreshed.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE)) << c.name;
      EXPECT_FALSE(state.accounts) << c.name;
    }
    // The session and run are stored whether the list is accepted or refused.
    EXPECT_EQ(state.bridge_session_id, std::string(kSession)) << c.name;
    EXPECT_EQ(state.run_id, std::string(kRun)) << c.name;
  }
}

// Bad identifiers are refused before any cloud call, and the refusal clears every part of the
// state, even a loaded list, a moved cursor and a reload request.
TEST(RefreshAutomationRunAccounts, RefusesBadIdentifiersBeforeAnyCallAndResets) {
  struct Ids {
    std::string session;
    std::string run;
  };
  // The bad ids are 65 bytes long, contain a dot or a space, are empty, or hold non-ASCII
  // characters.
  for (const Ids& ids : {Ids{"session-1", std::string(65, 'r')}, Ids{"session-1", "run.01"}, Ids{"session-1", ""},
                         Ids{"", "run_01"}, Ids{"session 1", "run_01"}, Ids{std::string(65, 's'), "run_01"},
                         Ids{"session-1", "运行"}}) {
    ScriptedOperations operations;
    AutomationRunState state;
    state.bridge_session_id = "session-1";
    state.run_id = "run_01";
    state.accounts = run_accounts({"A"});
    state.cursor = 5;
    state.reload_requested = true;
    // The check runs through pick_next_automation_shipment, so it guards picks too, and its error
    // is BACKEND_REQUEST_REJECTED, not INVALID_SERVER_RESPONSE.
    const auto refreshed = pick_next_automation_shipment(state, operations, ids.session, ids.run, {}, {});
    ASSERT_FALSE(refreshed) << ids.session << "/" << ids.run;
    EXPECT_EQ(refreshed.error(), AgentError::of(Code::BACKEND_REQUEST_REJECTED));
    EXPECT_EQ(operations.account_calls, 0);
    EXPECT_TRUE(operations.polls.empty());
    EXPECT_FALSE(state.bridge_session_id);
    EXPECT_FALSE(state.run_id);
    EXPECT_FALSE(state.accounts);
    EXPECT_EQ(state.cursor, 0u);
    EXPECT_FALSE(state.reload_requested);
  }
  // 64 bytes of every allowed kind is a valid identifier.
  ScriptedOperations operations;
  // 60 letters plus "Z9-" plus the "_" added below make 60 + 3 + 1 = 64 bytes.
  const std::string longest = std::string(60, 'a') + "Z9-";
  auto answer = run_accounts({"A"});
  // The answer's run id has to equal the requested one, or the list would be refused.
  answer.run_id = longest + "_";
  operations.account_answers.push_back(answer);
  AutomationRunState state;
  EXPECT_TRUE(refresh_automation_run_accounts(state, operations, longest + "_", longest + "_"));
}

// A second refresh with the same session and run, and no reload request, makes no call.
TEST(RefreshAutomationRunAccounts, LoadsOncePerSessionAndRun) {
  ScriptedOperations operations;
  AutomationRunState state;
  operations.account_answers.push_back(run_accounts({"A", "B"}));
  ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));
  ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));
  EXPECT_EQ(operations.account_calls, 1);

  // Another session: a fresh copy, cursor back to the first account.
  state.cursor = 1;
  operations.account_answers.push_back(run_accounts({"C"}, 9));
  ASSERT_TRUE(refresh_automation_run_accounts(state, operations, "session-2", kRun));
  EXPECT_EQ(operations.account_calls, 2);
  EXPECT_EQ(operations.account_call_ids, (std::pair<std::string, std::string>{"session-2", std::string(kRun)}));
  EXPECT_EQ(state.cursor, 0u);
  EXPECT_EQ(state.bridge_session_id, "session-2");
  EXPECT_EQ(state.accounts->account_selection_version, 9u);

  // Another run: the same, even when the answer is refused nothing of the old run stays.
  state.cursor = 1;
  operations.account_answers.push_back(run_accounts({"C"}));  // names kRun, not run_02
  const auto refused = refresh_automation_run_accounts(state, operations, "session-2", "run_02");
  // state.run_id already names run_02 even though the list for it was refused.
  EXPECT_EQ(refused.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE));
  EXPECT_FALSE(state.accounts);
  EXPECT_EQ(state.cursor, 0u);
  EXPECT_EQ(state.run_id, "run_02");
}

// A failed call changes nothing: no copy appears on a first load, and on a reload the old copy,
// the cursor and the reload request all stay.
TEST(RefreshAutomationRunAccounts, CloudErrorKeepsTheCopyAndTheReloadRequest) {
  ScriptedOperations operations;
  AutomationRunState state;
  // The error must come back with all its fields, not only its code.
  const AgentError unavailable{Code::BACKEND_UNAVAILABLE, "timeout", 503, "trace-1", {}};
  operations.account_answers.push_back(fail(unavailable));
  EXPECT_EQ(refresh_automation_run_accounts(state, operations, kSession, kRun).error(), unavailable);
  EXPECT_FALSE(state.accounts);

  operations.account_answers.push_back(run_accounts({"A", "B"}));
  ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));
  state.reload_requested = true;
  state.cursor = 1;
  operations.account_answers.push_back(fail(unavailable));
  EXPECT_EQ(refresh_automation_run_accounts(state, operations, kSession, kRun).error(), unavailable);
  EXPECT_EQ(state.accounts, run_accounts({"A", "B"}));
  EXPECT_TRUE(state.reload_requested);
  EXPECT_EQ(state.cursor, 1u);
}

// A reload may change labels and intervals but must keep the version and the exact ordered id
// list; otherwise the old copy and the reload request stay.
TEST(RefreshAutomationRunAccounts, AReloadMustConfirmTheSameSelection) {
  struct Reload {
    const char* name;
    ShippingAutomationRunAccountsV1 answer;
    bool accepted;
  };
  ShippingAutomationRunAccountsV1 relabelled = run_accounts({"A", "B", "C"});
  relabelled.accounts[1].account_label = "改名的店铺";
  relabelled.next_order_interval_ms = 3000;
  const std::vector<Reload> reloads = {
      {"same selection, new labels and pauses", relabelled, true},
      {"another version", run_accounts({"A", "B", "C"}, 8), false},
      {"another order", run_accounts({"A", "C", "B"}), false},
      {"an account less", run_accounts({"A", "B"}), false},
      {"an account more", run_accounts({"A", "B", "C", "D"}), false},
      {"a malformed list", run_accounts({"A", "B", "B"}), false},
  };
  for (const Reload& reload : reloads) {
    ScriptedOperations operations;
    AutomationRunState state;
    operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
    ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));
    // The cursor is set past 0 to show that neither an accepted nor a refused reload moves it.
    state.cursor = 2;
    state.reload_requested = true;
    operations.account_answers.push_back(reload.answer);
    const auto refreshed = refresh_automation_run_accounts(state, operations, kSession, kRun);
    EXPECT_EQ(state.cursor, 2u) << reload.name;
    if (reload.accepted) {
      EXPECT_TRUE(refreshed) << reload.name;
      EXPECT_EQ(state.accounts, reload.answer) << reload.name;
      EXPECT_FALSE(state.reload_requested) << reload.name;
    } else {
      ASSERT_FALSE(refreshed) << reload.name;
      EXPECT_EQ(refreshed.error(), AgentError::of(Code::INVALID_SERVER_RESPONSE)) << reload.name;
      EXPECT_EQ(state.accounts, run_accounts({"A", "B", "C"})) << reload.name;
      EXPECT_TRUE(state.reload_requested) << reload.name;
      // Every further pick asks again and fails the same way, polling nobody.
      operations.account_answers.push_back(reload.answer);
      EXPECT_EQ(pick(state, operations).error(), AgentError::of(Code::INVALID_SERVER_RESPONSE)) << reload.name;
      // Three calls in all: the first load, the refused reload, and the reload the pick tried
      // again.
      EXPECT_EQ(operations.account_calls, 3) << reload.name;
      EXPECT_TRUE(operations.polls.empty()) << reload.name;
    }
  }
}

// With every account idle, a round polls each account once starting at the cursor, then moves the
// start on by one and wraps at the end.
TEST(PickNextAutomationShipment, IdleRoundsMoveTheStartOnByOne) {
  ScriptedOperations operations;
  operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
  AutomationRunState state;

  // An all-idle round reports no skips and the list's 20 s idle interval as its delay.
  EXPECT_EQ(idle_of(pick(state, operations)), (AutomationIdlePick{0, std::chrono::seconds(20)}));
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(state.cursor, 1u);

  operations.polls.clear();
  EXPECT_EQ(idle_of(pick(state, operations)).skipped_accounts, 0u);
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(state.cursor, 2u);

  operations.polls.clear();
  EXPECT_EQ(idle_of(pick(state, operations)).skipped_accounts, 0u);
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(state.cursor, 0u);  // wraps after the last account
  EXPECT_EQ(operations.account_calls, 1);
}

// A shipment ends the round at once and points the cursor at the account after the one that gave
// it.
TEST(PickNextAutomationShipment, WorkResumesAfterTheAccountThatGaveIt) {
  ScriptedOperations operations;
  operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
  AutomationRunState state;
  ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));

  state.cursor = 1;
  operations.poll_answers["C"].push_back(ready("C", "S-1"));
  const AutomationShipmentPick picked = shipment_of(pick(state, operations));
  EXPECT_EQ(picked.account_unique_id, "C");
  EXPECT_EQ(picked.shipment.unique_id, "S-1");
  EXPECT_EQ(picked.delay, std::chrono::milliseconds(1500));
  // From cursor 1, B is polled idle, C gives S-1, and the cursor becomes (2 + 1) mod 3 = 0.
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(state.cursor, 0u);

  operations.polls.clear();
  operations.poll_answers["A"].push_back(ready("A", "S-2"));
  EXPECT_EQ(shipment_of(pick(state, operations)).shipment.unique_id, "S-2");
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"A"}));
  // A at index 0 gives work, so the cursor becomes 1 and B and C are never polled.
  EXPECT_EQ(state.cursor, 1u);

  // A cursor far beyond the list is taken modulo its length: 7 mod 3 starts at B.
  operations.polls.clear();
  state.cursor = 7;
  EXPECT_EQ(idle_of(pick(state, operations)).skipped_accounts, 0u);
  EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"B", "C", "A"}));
  // The idle round started at B, index 1, so the cursor moves on to 2.
  EXPECT_EQ(state.cursor, 2u);
}

// Every case sets A's answer; only a plain idle goes uncounted, while odd answers, answers naming
// another account or a case variant of A, and the four listed poll errors each count one skip.
TEST(PickNextAutomationShipment, AnswersThatCannotBeTakenAreSkippedAndTheRoundGoesOn) {
  struct Case {
    const char* name;
    ScriptedOperations::PollAnswer answer;  // account A's answer
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"plain idle", ShippingAutomationPollResultV1{PollStatus::IDLE, "A", {}}, 0},
      {"idle with a shipment", idle_with_shipment("A"), 1},
      {"ready without a shipment", ready("A", std::nullopt), 1},
      {"ready with a blank shipment id", ready("A", " \t"), 1},
      {"ready with an excluded shipment", ready("A", "S-DONE"), 1},
      {"ready for another account", ready("B", "S-1"), 1},
      {"ready for the account in another case", ready("a", "S-1"), 1},
      {"backend unavailable", poll_error(Code::BACKEND_UNAVAILABLE), 1},
      {"request rejected", poll_error(Code::BACKEND_REQUEST_REJECTED), 1},
      {"invalid answer", poll_error(Code::INVALID_SERVER_RESPONSE), 1},
      {"printer unavailable", poll_error(Code::PRINTER_UNAVAILABLE), 1},
  };
  for (const Case& c : cases) {
    ScriptedOperations operations;
    operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
    operations.poll_answers["A"].push_back(c.answer);
    operations.poll_answers["C"].push_back(ready("C", "S-DONE"));  // excluded as well: one more skip
    AutomationRunState state;
    // The round from A polls all three accounts, finds nothing it can take, moves the cursor to 1,
    // and these answers never request a reload.
    const AutomationIdlePick idle = idle_of(pick(state, operations, {"S-OTHER", "S-DONE"}));
    EXPECT_EQ(idle.skipped_accounts, c.skipped + 1) << c.name;
    EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"A", "B", "C"})) << c.name;
    EXPECT_EQ(state.cursor, 1u) << c.name;
    EXPECT_FALSE(state.reload_requested) << c.name;

    // The same answer followed by work from B: B's shipment is taken in the same round.
    operations.polls.clear();
    // Picks from A again with only S-DONE excluded; after A's answer is skipped, B's shipment wins
    // and the cursor moves to 2.
    state.cursor = 0;
    operations.poll_answers["A"].push_back(c.answer);
    operations.poll_answers["B"].push_back(ready("B", "S-B"));
    const AutomationShipmentPick picked = shipment_of(pick(state, operations, {"S-DONE"}));
    EXPECT_EQ(picked.account_unique_id, "B") << c.name;
    EXPECT_EQ(picked.shipment.unique_id, "S-B") << c.name;
    EXPECT_EQ(state.cursor, 2u) << c.name;
  }
}

// Excluded ids are matched exactly, so neither "S-1" nor " s-1" excludes "s-1".
TEST(PickNextAutomationShipment, ExcludedIdsCompareExactly) {
  ScriptedOperations operations;
  operations.account_answers.push_back(run_accounts({"A"}));
  operations.poll_answers["A"].push_back(ready("A", "s-1"));
  AutomationRunState state;
  EXPECT_EQ(shipment_of(pick(state, operations, {"S-1", " s-1"})).shipment.unique_id, "s-1");
  EXPECT_EQ(state.cursor, 0u);  // one account: the cursor stays at it
}

// Unlike the skipped errors, these three end the round with the error itself, keep the cursor
// where the round began, and ask for the list to be reloaded.
TEST(PickNextAutomationShipment, ThreeErrorsEndTheRoundAndReloadTheAccounts) {
  for (const Code code : {Code::CONFIGURATION_MISSING, Code::AUTHORIZATION_REJECTED, Code::COMMAND_CONFLICT}) {
    const std::string name(agent_error_code_text(code));
    ScriptedOperations operations;
    operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
    AutomationRunState state;
    ASSERT_TRUE(refresh_automation_run_accounts(state, operations, kSession, kRun));
    state.cursor = 1;
    const AgentError error{code, "stop", 409, "trace-9", {}};
    operations.poll_answers["C"].push_back(fail(error));
    operations.poll_answers["A"].push_back(ready("A", "S-1"));  // never reached

    EXPECT_EQ(pick(state, operations).error(), error) << name;
    EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"B", "C"})) << name;
    EXPECT_EQ(state.cursor, 1u) << name;
    EXPECT_TRUE(state.reload_requested) << name;

    // The next pick loads the list again before polling, then starts where the failed round did.
    operations.polls.clear();
    operations.account_answers.push_back(run_accounts({"A", "B", "C"}));
    // The list is loaded again before any poll; the new round starts at B again, and A's work
    // moves the cursor to 1.
    EXPECT_EQ(shipment_of(pick(state, operations)).shipment.unique_id, "S-1") << name;
    EXPECT_EQ(operations.account_calls, 2) << name;
    EXPECT_FALSE(state.reload_requested) << name;
    EXPECT_EQ(operations.polled_accounts(), (std::vector<std::string>{"B", "C", "A"})) << name;
    EXPECT_EQ(state.cursor, 1u) << name;
  }
}

// Every poll of a round receives the same session, run, exclusion list and target list, unchanged
// and in order.
TEST(PickNextAutomationShipment, PassesSessionRunAndBothListsToEveryPoll) {
  ScriptedOperations operations;
  operations.account_answers.push_back(run_accounts({"A", "B"}));
  AutomationRunState state;
  const std::vector<std::string> excluded = {"S-9", "S-3"};
  const std::vector<ShippingPrinterTargetV1> targets = {{"SF", "SF-76"}, {"ems", "EMS-129"}};
  ASSERT_TRUE(pick(state, operations, excluded, targets));
  // Both accounts answer idle, so the round makes exactly two polls.
  ASSERT_EQ(operations.polls.size(), 2u);
  for (const PollCall& call : operations.polls) {
    EXPECT_EQ(call.bridge_session_id, kSession);
    EXPECT_EQ(call.run_id, kRun);
    EXPECT_EQ(call.excluded, excluded);
    EXPECT_EQ(call.targets, targets);
  }
}

// A failed first list load ends the pick with that error before any account is polled.
TEST(PickNextAutomationShipment, RefreshFailureIsReturnedWithoutPolling) {
  ScriptedOperations operations;
  operations.account_answers.push_back(fail(AgentError::of(Code::AUTHORIZATION_REJECTED)));
  AutomationRunState state;
  EXPECT_EQ(pick(state, operations).error(), AgentError::of(Code::AUTHORIZATION_REJECTED));
  EXPECT_TRUE(operations.polls.empty());
}

}  // namespace
}  // namespace brenvia::shipping
