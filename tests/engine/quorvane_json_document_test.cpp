#include <gtest/gtest.h>

#include <string>

#include "engine/quorvane_json_document.h"

// The bound counts objects and arrays alike, the root being level 1; brackets
// inside strings, escaped quotes included, are text and count for nothing.
TEST(JsonDocument, NestingIsCountedOverObjectsAndArraysOnly) {
    const std::string text = R"({"a": "[{\"[", "b": [{"c": [1]}]})";  // four levels
    EXPECT_EQ(quorvane_parse_json_document(text, 4)["b"][0]["c"][0], 1);
    try {
        quorvane_parse_json_document(text, 3);
        ADD_FAILURE() << "a document of four levels passed a bound of three";
    } catch (const quorvane_json_too_deep& e) {
        EXPECT_STREQ(e.what(), "objects and arrays nest deeper than 3 levels");
        EXPECT_EQ(e.byte, text.find("[1]") + 1);  // 1-based, like the parser's positions
    }
}

TEST(JsonDocument, TextThatIsNotJsonGivesTheParsersError) {
    EXPECT_THROW(quorvane_parse_json_document("{\"a\": [1,"), nlohmann::json::parse_error);
    EXPECT_THROW(quorvane_parse_json_document(""), nlohmann::json::parse_error);
    EXPECT_EQ(quorvane_parse_json_document(" 7 "), 7);  // a scalar has no level at all
}
