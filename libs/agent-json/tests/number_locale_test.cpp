// Numbers beyond the double range read the same under any process locale. A desktop program's Qt sets the
// locale from the environment, and a comma-decimal one (de_DE) used to turn 1.5e400 into 1.0.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "agent-json/json.hpp"
#include "peers/temp_folder.hpp"
#include "test_records.hpp"

namespace brenvia::json {
namespace {

using namespace testing;

// de_DE.UTF-8, made from the locale sources of Debian's "locales" package in a private folder (the machine need
// not have it generated), for the life of the object; then the C locale again.
class CommaLocale {
 public:
  CommaLocale() {
    const std::string command = "localedef -i de_DE -f UTF-8 " + (folder_.path() / "de_DE.UTF-8").string() +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", folder_.path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  test_peers::TempFolder folder_{"brenvia-locale"};
  bool active_ = false;
};

double to_double(std::string_view text) {
  Number number;
  number.text = text;
  return number.to_double();
}

TEST(NumberLocale, BeyondTheDoubleRangeIsInfinityOrZeroWhateverTheLocale) {
  const CommaLocale locale;
  ASSERT_TRUE(locale.active()) << "no de_DE.UTF-8 locale could be made (localedef, package locales)";
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0) << "the locale does not read a point as its decimal sign";

  const double infinity = std::numeric_limits<double>::infinity();
  const std::string tiny_fraction = "0." + std::string(60, '0') + "1e-300";    // 1e-361
  const std::string large_fraction = "0." + std::string(10, '0') + "1e320";    // 1e309
  const std::string long_integer = "1" + std::string(400, '0');                // 1e400, no exponent
  const std::string long_exponent = "1e-" + std::string(30, '9');
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"1.5e400", infinity},       {"-1.5e400", -infinity},    {"1E+400", infinity},
      {"1.8e308", infinity},       {long_integer, infinity},   {large_fraction, infinity},
      {"1e-400", 0.0},             {"-1e-400", -0.0},          {"123456e-330", 0.0},
      {tiny_fraction, 0.0},        {long_exponent, 0.0},
      // Inside the range, subnormals included: the nearest double.
      {"4.9e-324", 4.9e-324},      {"1.5", 1.5},               {"-2.5e-3", -2.5e-3},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const double value = to_double(c.text);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
  }

  // A float field refuses what lies above the range on every road, and takes what lies below it as zero.
  EXPECT_EQ(on_text<double>("1.5e400").error().kind, ErrorKind::invalid_value);
  EXPECT_EQ(on_tree<double>("1.5e400").error().kind, ErrorKind::invalid_value);
  EXPECT_EQ(on_value<double>("-1.5e400").error().kind, ErrorKind::invalid_value);
  EXPECT_EQ(*on_value<double>("2.5e-400"), 0.0);
}

}  // namespace
}  // namespace brenvia::json
