/*
 * Checks that an ERP source preview reads from both its object form and its four-element array
 * form, and that the writer puts fields in a fixed order with each row's keys sorted. A list of
 * malformed texts, each differing by one fault, must all be refused.
 */
#include <gtest/gtest.h>

#include "agent-protocol/erp_source_preview_records.hpp"

namespace brenvia {
namespace {

TEST(ErpSourcePreviewV1, ReadsObjectAndArrayFormsAndWritesRowsInByteOrder) {
  const auto object = json::from_json<ErpSourcePreviewV1>(
      R"({"extra":[1,{"x":2}],"truncated":true,"rows":[{"b":"二","a":1.50,"c":null}],"columns":["b","a"],"sourceKey":"erpSales"})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->source_key, ErpSourceKeyV1::erpSales);
  EXPECT_EQ(object->columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(object->truncated);
  // Fields come out in declared order whatever the input order, and row keys are sorted by byte
  // (a, b, c) while the columns list keeps b before a; 1.50 is written as given, not as 1.5, and
  // null cells stay.
  EXPECT_EQ(json::to_json(*object).value(),
            R"({"sourceKey":"erpSales","columns":["b","a"],"rows":[{"a":1.50,"b":"二","c":null}],"truncated":true})");

  // Array form is positional: source key, columns, rows, truncated.
  const auto array = json::from_json<ErpSourcePreviewV1>(R"(["erpSales",[],[],false])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_TRUE(array->rows.empty());
}

TEST(ErpSourcePreviewV1, RefusesWrongShapes) {
  // The faults, in order: truncated as a number, a row given as an array, a non-string column,
  // truncated missing, sourceKey repeated, an array one short, an array one long, and an unknown
  // source key.
  for (const char* text : {
           R"({"sourceKey":"erpSales","columns":[],"rows":[],"truncated":0})",
           R"({"sourceKey":"erpSales","columns":[],"rows":[[1]],"truncated":false})",
           R"({"sourceKey":"erpSales","columns":[1],"rows":[],"truncated":false})",
           R"({"sourceKey":"erpSales","columns":[],"rows":[]})",
           R"({"sourceKey":"erpSales","sourceKey":"erpSales","columns":[],"rows":[],"truncated":false})",
           R"(["erpSales",[],[]])",
           R"(["erpSales",[],[],false,1])",
           R"({"sourceKey":"nope","columns":[],"rows":[],"truncated":false})",
       }) {
    EXPECT_FALSE(json::from_json<ErpSourcePreviewV1>(text)) << text;
  }
}

}  // namespace
}  // namespace brenvia
