/*
 * Checks the document model built by parse_json: members kept in document order with duplicates,
 * lookups that return the first match, duplicate detection limited to the object's own members,
 * accessors of the wrong kind giving nothing, and parse faults carrying the reader's position.
 */
#include "core/json_value.hpp"

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

TEST(JsonValueTest, KeepsMembersInDocumentOrder) {
  const auto value =
      parse_json(R"({"b":1,"a":[true,null,"x",{"k":-2.5}],"b":"second","c":null,"d":{}})");
  ASSERT_TRUE(value) << value.error().reason;
  ASSERT_EQ(value->kind(), JsonKind::Object);
  const auto* members = value->as_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[2].key, "b");

  EXPECT_EQ(value->duplicate_key(), std::optional<std::string>("b"));
  EXPECT_EQ(value->count("b"), 2u);
  EXPECT_EQ(value->count("missing"), 0u);
  ASSERT_NE(value->find("b"), nullptr);
  // find returns the earliest "b", whose value is 1, not the later "second".
  EXPECT_EQ(value->find("b")->as_number()->to_u64(), 1u);  // the first one
  EXPECT_EQ(value->find("missing"), nullptr);
  EXPECT_TRUE(value->find("c")->is_null());
  EXPECT_EQ(value->find("d")->as_object()->size(), 0u);

  const auto* items = value->find("a")->as_array();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].as_bool(), true);
  EXPECT_TRUE((*items)[1].is_null());
  EXPECT_EQ(*(*items)[2].as_string(), "x");
  EXPECT_EQ((*items)[3].find("k")->as_number()->text(), "-2.5");
  // Accessors of another kind give nothing.
  EXPECT_EQ((*items)[2].as_bool(), std::nullopt);
  EXPECT_EQ((*items)[0].as_string(), nullptr);
  EXPECT_EQ((*items)[0].find("k"), nullptr);
}

TEST(JsonValueTest, DuplicateKeyIsOnlyReportedWhenPresent) {
  // The nested "a" does not count, because duplicate_key looks only at this object's own members.
  EXPECT_EQ(parse_json(R"({"a":1,"b":{"a":2}})")->duplicate_key(), std::nullopt);
  // The escaped key decodes to a key other than "x", so "x" occurs once and "y" is the first
  // repeated key.
  EXPECT_EQ(parse_json(R"({"x":1,"y":2,"x\u0079":3,"y":4})")->duplicate_key(),
            std::optional<std::string>("y"));
  EXPECT_EQ(parse_json("[1,1]")->duplicate_key(), std::nullopt);
}

TEST(JsonValueTest, ParseFaultsCarryTheReaderPosition) {
  const auto value = parse_json("{\"a\":[1,2,}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().fault, JsonFault::Syntax);
  // The stray '}' is the last byte, at offset 10, so the position is 11.
  EXPECT_EQ(value.error().position, 11u);
  const auto deep = parse_json("[[[]]]", 2);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().fault, JsonFault::Nesting);
  // With max_depth 2 the third '[' at offset 2 is the fault, reported at 3.
  EXPECT_EQ(deep.error().position, 3u);
}

}  // namespace
}  // namespace zarn::core
