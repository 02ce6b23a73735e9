/*
 * Tests describe_configuration_result, which sends a token through a configuration exchange and
 * turns the answer into the text to show plus a flag for whether another try is offered. It also
 * tests utf8_from_utf16, which turns typed UTF-16 into a secret UTF-8 buffer. Outcomes are
 * compared whole. Success text names the organisation and device, refusal text follows the error
 * code or carries the failure's own message, and tokens are checked as the exchange received them.
 */
#include "configuration_outcome.hpp"
#include "scripted_exchange.hpp"
#include "token_input.hpp"

#include <gtest/gtest.h>

namespace brenvia::configure {
namespace {

// A fresh ScriptedExchange starts released, so the exchange answers at once and the outcome is
// ready when this returns.
ConfigurationOutcome outcome_for(ScriptedExchange::Answer answer, std::string_view token = "demo-token-1") {
  ScriptedExchange exchange(std::move(answer));
  return describe_configuration_result(SecretBuffer(token), exchange.function());
}

TEST(ConfigurationOutcome, SuccessNamesTheOrganisationAndDevice) {
  EXPECT_EQ(outcome_for(accepted_response("示例医药有限公司", "一号仓前台")),
            (ConfigurationOutcome{"授权成功，已保存。\r\n机构：示例医药有限公司\r\n设备：一号仓前台", false}));
  // Absent names show as 未知 while empty names stay empty, so the two cases give different texts.
  EXPECT_EQ(outcome_for(accepted_response(std::nullopt, std::nullopt)),
            (ConfigurationOutcome{"授权成功，已保存。\r\n机构：未知\r\n设备：未知", false}));
  EXPECT_EQ(outcome_for(accepted_response("", "")), (ConfigurationOutcome{"授权成功，已保存。\r\n机构：\r\n设备：", false}));
}

TEST(ConfigurationOutcome, EveryRefusalHasItsTextAndAllowsARetry) {
  auto version_two = accepted_response("机构", "设备");
  version_two.protocolVersion = 2;
  struct Case {
    ScriptedExchange::Answer answer;
    std::string text;
  };
  // Codes are matched exactly: the lowercase spelling and the unknown code both fall to the
  // generic retry text, while a missing code and protocolVersion 2 both count as an invalid server
  // response.
  const Case cases[] = {
      {refused_response("BACKEND_UNAVAILABLE"), "暂时无法连接授权服务器。原有本机配置未修改。"},
      {refused_response("CONFIGURATION_MISSING"), "授权码为空或格式无效，原有配置未更改。"},
      {refused_response("AUTHORIZATION_REJECTED"), "授权码未通过验证，或设备暂不可用。原有配置未更改。"},
      {refused_response("INVALID_SERVER_RESPONSE"), "服务器授权响应无效。原有本机配置未修改。"},
      // Also the answer when another configuration runs, before the token reached the cloud.
      {refused_response("LOCAL_CONFIGURATION_FAILED"), "本机配置未能完成，原有配置未更改，请稍后重试。"},
      {refused_response("BACKEND_REQUEST_REJECTED"), "授权配置未完成，请重试；原有配置未更改。"},
      {refused_response("backend_unavailable"), "授权配置未完成，请重试；原有配置未更改。"},
      {refused_response(std::nullopt), "服务器授权响应无效。原有本机配置未修改。"},
      {version_two, "服务器授权响应无效。原有本机配置未修改。"},
      {fail(AgentError::with_message(AgentErrorCode::CONFIGURATION_MISSING, "Vornhost 尚未安装；请先运行安装程序。")),
       "Vornhost 尚未安装；请先运行安装程序。\r\n原有配置未更改。"},
      {fail(AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, "启动 Vornhost 失败（Win32 5）。")),
       "启动 Vornhost 失败（Win32 5）。\r\n原有配置未更改。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_for(c.answer), (ConfigurationOutcome{c.text, true}));
  }
}

TEST(ConfigurationOutcome, TheTokenGoesOutAsTypedAndBadBytesNeverLeave) {
  ScriptedExchange exchange(accepted_response("a", "b"));
  (void)describe_configuration_result(SecretBuffer(std::string_view("令牌-ABC\"1")), exchange.function());
  EXPECT_EQ(exchange.tokens(), std::vector<std::string>{"令牌-ABC\"1"});

  // Bytes that are not UTF-8 are refused before the exchange is called, so the recorded tokens
  // stay at the single one sent above.
  const auto bad = describe_configuration_result(SecretBuffer(std::string_view("\xff\xfe")), exchange.function());
  EXPECT_EQ(bad, (ConfigurationOutcome{"Token 输入编码无效，未修改原有配置。", true}));
  EXPECT_EQ(exchange.tokens().size(), 1u);
}

TEST(TokenInput, Utf16BecomesUtf8StrictlyWithoutMovingTheToken) {
  struct Case {
    std::u16string units;
    std::optional<std::string> utf8;  // none: InvalidEncoding
  };
  const Case cases[] = {
      {u"demo-token-1", "demo-token-1"},
      {u"令牌é", "令牌é"},
      {u"a\U0001F600b", "a\U0001F600b"},
      {std::u16string(1, u'\xD83D') + u"a", std::nullopt},
      {u"a" + std::u16string(1, u'\xDE00'), std::nullopt},
      {u"a" + std::u16string(1, u'\xD83D'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto converted = utf8_from_utf16(c.units);
    if (c.utf8) {
      ASSERT_TRUE(converted);
      EXPECT_EQ(converted->view(), *c.utf8);
      // Three bytes per UTF-16 unit covers the worst case: 令 is one unit and 3 bytes, and a
      // surrogate pair is 2 units for 4 bytes. Reserving that much up front means the buffer never
      // reallocates while bytes are written.
      EXPECT_GE(converted->capacity(), c.units.size() * 3);  // sized once, before the first byte
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), TokenInputError::InvalidEncoding);
    }
  }
}

}  // namespace
}  // namespace brenvia::configure
