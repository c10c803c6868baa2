#include "core/json.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"

namespace tallywick {
namespace {

// Keys come out in the order they were set, b before a, not sorted. Numbers use their shortest
// form: 100.0 loses its fraction, while 1.5e-7 and 1e21 take an exponent, unlike NumberText.
TEST(Json, EncodesLikeTheServiceExpects) {
  Json v;
  v["b"] = 1;
  v["a"] = "x<y>&z";
  v["f"] = 100.0;
  v["g"] = 0.1;
  v["tiny"] = 1.5e-7;
  v["huge"] = 1e21;
  v["list"] = Json::array({true, nullptr});
  v["empty"] = Json::object();
  auto got = EncodeJson(v);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "{\"b\":1,\"a\":\"x\\u003cy\\u003e\\u0026z\",\"f\":100,\"g\":0.1,\"tiny\":1.5e-7,"
            "\"huge\":1e+21,\"list\":[true,null],\"empty\":{}}");
}

TEST(Json, IndentedOutput) {
  Json v;
  v["machines"] = nullptr;
  v["list"] = Json::array({1, 2});
  v["obj"] = Json::object();
  auto got = EncodeJson(v, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\n  \"machines\": null,\n  \"list\": [\n    1,\n    2\n  ],\n  \"obj\": {}\n}");
}

TEST(Json, StringEscapes) {
  auto got = EncodeJson(Json(std::string("q\"\\\n\t\x01\xe2\x80\xa8")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "\"q\\\"\\\\\\n\\t\\u0001\\u2028\"");
}

TEST(Json, NonFiniteNumbersCannotBeEncoded) {
  Json v;
  v["x"] = std::nan("");
  // NaN has no JSON form, so the encoder returns an error instead of writing text.
  EXPECT_FALSE(EncodeJson(v).ok());
}

TEST(Json, DecodeReportsSyntaxErrorsWithOffsets) {
  auto ok = DecodeJson(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"][1], 2);

  auto bad = DecodeJson("{\"a\": x}");
  ASSERT_FALSE(bad.ok());
  const auto* d = bad.error().As<JsonSyntaxError>();
  ASSERT_NE(d, nullptr);
  // Offset 6 is the zero-based byte where x starts in {"a": x}.
  EXPECT_EQ(d->offset, 6u);
  EXPECT_FALSE(d->unexpected_end);

  auto cut = DecodeJson("{\"a\": ");
  ASSERT_FALSE(cut.ok());
  ASSERT_NE(cut.error().As<JsonSyntaxError>(), nullptr);
  // Input that stops in the middle of a value is told apart from a bad byte by unexpected_end.
  EXPECT_TRUE(cut.error().As<JsonSyntaxError>()->unexpected_end);

  EXPECT_FALSE(DecodeJson("{} {}").ok()) << "only one value is allowed";
}

TEST(Json, FieldReadersKeepZeroForAbsentAndNull) {
  auto v = DecodeJson(R"({"s": "x", "n": 5, "big": 1e3, "b": true, "nul": null,
                          "t": "2026-12-14T10:00:00Z", "wrong": "5"})");
  ASSERT_TRUE(v.ok());
  std::string s = "keep";
  int64_t n = 0;
  double big = 0;
  bool b = false;
  EXPECT_TRUE(ReadField(*v, "s", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(ReadField(*v, "n", n).ok());
  EXPECT_EQ(n, 5);
  // The exponent literal 1e3 is accepted into a double; the last check of this test shows that an
  // int64 refuses the same field.
  EXPECT_TRUE(ReadField(*v, "big", big).ok());
  EXPECT_EQ(big, 1000);
  EXPECT_TRUE(ReadField(*v, "b", b).ok());
  EXPECT_TRUE(b);

  std::string untouched = "keep";
  // A null value and a missing key both succeed and leave the string as it was, so a caller can
  // preset a default.
  EXPECT_TRUE(ReadField(*v, "nul", untouched).ok());
  EXPECT_TRUE(ReadField(*v, "absent", untouched).ok());
  EXPECT_EQ(untouched, "keep");

  std::optional<SystemTime> t;
  EXPECT_TRUE(ReadField(*v, "t", t).ok());
  EXPECT_TRUE(t.has_value());

  int64_t wrong = 0;
  Error e = ReadField(*v, "wrong", wrong);
  // The text quotes the key and names the JSON kind found, here a string even though it holds
  // digits.
  EXPECT_EQ(e.text(), "\"wrong\" must be a whole number, not a JSON string");
  EXPECT_FALSE(ReadField(*v, "big", n).ok()) << "1e3 is not a whole-number literal";
}

TEST(Json, ReadsListsItemByItem) {
  auto readName = [](const Json& item, std::string& out) -> Error {
    // A per-item reader that checks the item's kind itself before reading the name field.
    if (!item.is_object()) return Errorf("must be an object, not a JSON %s", JsonKind(item));
    return ReadField(item, "name", out);
  };
  struct Case {
    std::string doc;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"({})", {}, ""},
      {R"({"items": null})", {}, ""},
      {R"({"items": []})", {}, ""},
      {R"({"items": [{"name": "a"}, {}, {"name": "c"}]})", {"a", "", "c"}, ""},
      {R"({"items": {"name": "a"}})", {}, "\"items\" must be a list, not a JSON object"},
      {R"({"items": "a"})", {}, "\"items\" must be a list, not a JSON string"},
      {R"({"items": [{"name": "a"}, 7]})", {}, "items[1]: must be an object, not a JSON number"},
      {R"({"items": [{"name": 5}]})", {}, "items[0]: \"name\" must be a string in quotes, not a JSON number"},
  };
  for (const auto& c : cases) {
    auto doc = DecodeJson(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    std::vector<std::string> got;
    // The list overload calls readName once per element. A null, absent or empty list gives an
    // empty result, and an item without a name stays an empty string. A failing item's error is
    // prefixed with items[i]:.
    Error err = ReadField(*doc, "items", got, readName);
    EXPECT_EQ(err.text(), c.err) << c.doc;
    // On a failure only the error text is compared.
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.doc;
    }
  }
  // An item's error stays reachable as the cause.
  Error inner;
  auto doc = DecodeJson(R"({"items": [1]})");
  std::vector<int> numbers;
  // The error the item reader returns must still be found through Is on the list error that wraps
  // it.
  Error err = ReadField(*doc, "items", numbers, [&](const Json&, int&) {
    inner = Error::New("bad item");
    return inner;
  });
  EXPECT_TRUE(err.Is(inner));
}

TEST(Json, OmitEmpty) {
  Json v = Json::object();
  PutOmitEmpty(v, "s", std::string());
  PutOmitEmpty(v, "i", int64_t{0});
  PutOmitEmpty(v, "d", 0.0);
  PutOmitEmpty(v, "b", false);
  PutOmitEmpty(v, "t", std::optional<SystemTime>());
  // Every zero value (empty string, 0, 0.0, false, empty optional) is skipped, so nothing is
  // added.
  EXPECT_TRUE(v.empty());
  PutOmitEmpty(v, "s", std::string("x"));
  PutOmitEmpty(v, "d", 2.5);
  // Later puts keep their own insertion order.
  EXPECT_EQ(*EncodeJson(v), "{\"s\":\"x\",\"d\":2.5}");
}

}  // namespace
}  // namespace tallywick
