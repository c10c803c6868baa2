// Query and form parsing of the setup page.
#include <gtest/gtest.h>

#include "setup_page/server/form.h"

namespace tallywick {
namespace {

// Joins each pair as "[name=value]" in the order items() yields them, so a repeated name shows
// twice and an empty value still shows as "[a=]"; no pairs at all give "".
std::string Dump(const Values& v) {
  std::string out;
  for (const auto& [k, val] : v.items()) out += "[" + k + "=" + val + "]";
  return out;
}

TEST(SetupFormTest, ParseQuery) {
  struct Case {
    std::string in, values;
    bool err;
  };
  // A pair with a bad escape or a ';' is dropped while the other pairs are kept and err is set.
  // For example, in "a=%4&b=2" the escape "%4" has one hex digit, so only "[b=2]" survives. Only
  // the first '=' splits a pair, '+' decodes to a space, and "%00" keeps a NUL byte, hence the
  // length-5 expected string.
  const Case cases[] = {
      {"", "", false},
      {"a=1&b=2", "[a=1][b=2]", false},
      {"a=1&a=2", "[a=1][a=2]", false},
      {"a", "[a=]", false},
      {"a=", "[a=]", false},
      {"&&a=1&", "[a=1]", false},
      {"q=x+y%20z", "[q=x y z]", false},
      {"k%26=v%3D%26", "[k&=v=&]", false},
      {"a=%zz&b=2", "[b=2]", true},
      {"a=%4&b=2", "[b=2]", true},
      {"a=%&b=2", "[b=2]", true},
      {"a=1;b=2&c=3", "[c=3]", true},
      {"%ZZ=1&c=3", "[c=3]", true},
      {"a=b=c", "[a=b=c]", false},
      {"a=%00", std::string("[a=\0]", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ParsedQuery q = ParseQuery(c.in);
    EXPECT_EQ(Dump(q.values), c.values);
    EXPECT_EQ(static_cast<bool>(q.err), c.err);
  }
}

// Value looks in post before query and takes the first of repeated names. A missing name reads as
// "", so only Find tells a missing name from an empty one such as "csrf=".
TEST(SetupFormTest, FirstValueWinsAndBodyBeforeQuery) {
  Form f;
  f.query = ParseQuery("kind=q&machine=m1").values;
  f.post = ParseQuery("kind=p1&kind=p2").values;
  EXPECT_EQ(f.Value("kind"), "p1");
  EXPECT_EQ(f.Value("machine"), "m1");
  EXPECT_EQ(f.PostValue("machine"), "");
  EXPECT_EQ(f.Value("none"), "");
  EXPECT_FALSE(f.post.Find("none").has_value());
  EXPECT_TRUE(ParseQuery("csrf=").values.Find("csrf").has_value());
}

TEST(SetupFormTest, MediaType) {
  struct Case {
    std::string in, out;
  };
  // MediaType lowercases the type, drops any parameters after ';' and trims the spaces around it.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"  multipart/form-data ; boundary=x", "multipart/form-data"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tallywick
