// The meter page: the form and its way to a meter mapping, the preview, and
// the handlers against a running agent.
#include <gtest/gtest.h>

#include <tuple>

#include "setup_page/pages/meter.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::Named;

// With no stored mapping the form starts as a new meter: a uint32 total in the holding area, a
// float32 rate without an address, both scales "1", no wrap value, a 15-second interval and
// counting from the rate switched off.
TEST(MeterForm, DefaultsOfANewMeter) {
  meterForm f = formFromMeterMapping(std::nullopt);
  EXPECT_EQ(f.Total, (pointForm{.Area = "holding", .Type = "uint32"}));
  EXPECT_EQ(f.TotalScale, "1");
  EXPECT_EQ(f.Rate, (pointForm{.Area = "holding", .Type = "float32"}));
  EXPECT_EQ(f.RateScale, "1");
  EXPECT_EQ(f.WrapsAt, "");
  EXPECT_EQ(f.Every, "15");
  EXPECT_FALSE(f.Count);
}

// This is a round trip. The stored mapping is drawn as form strings and then parsed back by
// mapping, which must return an equal mapping. The fourth Modbus argument, true, appears on the
// form as Low.
TEST(MeterForm, StoredMappingBecomesTheSameForm) {
  MeterMapping m;
  m.Connection = "c00000001";
  m.Total = Modbus("holding", 4, "uint32", true);
  m.TotalScale = 0.001;
  m.Rate = Modbus("input", 2, "float32");
  m.RateScale = 0.5;
  m.EverySeconds = 30;
  m.WrapsAt = 100000000;
  meterForm f = formFromMeterMapping(m);
  EXPECT_EQ(f.Total, (pointForm{.Area = "holding", .Addr = "4", .Type = "uint32", .Low = true}));
  EXPECT_EQ(std::tie(f.TotalScale, f.RateScale, f.Every, f.WrapsAt),
            std::make_tuple("0.001", "0.5", "30", "100000000"));
  // mapping takes the connection kind because its messages depend on it: the OPC UA case below
  // asks for a node id, and the Logix case asks for a tag.
  auto back = f.mapping("modbus");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  // 90 lies outside the 5 to 60 seconds named by the form's error, so the form shows 15 instead of
  // the stored value.
  m.EverySeconds = 90;
  EXPECT_EQ(formFromMeterMapping(m).Every, "15") << "an interval out of bounds is drawn as 15";
}

// Each refused case must give the exact first message. An empty want only requires the message to
// begin with "total: ", which fixes its row but not its wording.
TEST(MeterForm, FirstErrorOfTheForm) {
  struct Case {
    const char* name;
    std::string kind;
    meterForm form;
    std::string want;
  };
  const pointForm total{.Area = "holding", .Addr = "0", .Type = "uint32"};
  // A rate with a type and no address counts as no rate at all, as the good case shows.
  const pointForm noPoint{.Area = "holding", .Type = "float32"};
  const Case cases[] = {
      {"count without rate on OPC UA", "opcua", {.Total = total, .Rate = {}, .Every = "15", .Count = true},
       "rate: give its node id, to count the total from it"},
      {"no total on Logix", "logix", {.Total = {}, .Rate = {}, .Every = "15"},
       "total: give its tag, or count the total from the rate"},
      {"bad address", "modbus", {.Total = {.Area = "holding", .Addr = "x", .Type = "uint32"}, .Every = "15"}, ""},
      {"wraps abc", "modbus", {.Total = total, .Rate = noPoint, .Every = "15", .WrapsAt = "abc"},
       "total: Wraps at must be a number, like 65536"},
      {"total scale abc", "modbus", {.Total = total, .TotalScale = "abc", .Rate = noPoint, .Every = "15"},
       "total: the scale must be a number"},
      {"rate scale abc", "modbus",
       {.Total = total, .Rate = {.Area = "holding", .Addr = "2", .Type = "float32"}, .RateScale = "abc",
        .Every = "15"},
       "rate: the scale must be a number"},
      {"every abc", "modbus", {.Total = total, .Rate = noPoint, .Every = "abc"}, "read every 5 to 60 seconds"},
      {"good", "modbus", {.Total = total, .Rate = noPoint, .Every = " 20 "}, ""},
  };
  for (const Case& c : cases) {
    auto m = c.form.mapping(c.kind);
    // The good case is found by name. It checks that " 20 " is trimmed to 20, that an empty
    // TotalScale becomes 1, and that a rate without an address leaves Rate empty.
    if (std::string(c.name) == "good") {
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->EverySeconds, 20);
      EXPECT_EQ(m->TotalScale, 1) << "an empty scale is 1";
      EXPECT_FALSE(m->Rate) << "an empty rate is no rate";
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    if (c.want.empty()) {
      // rfind from position 0 can only match at the start, so a result of 0 means the text starts
      // with "total: ".
      EXPECT_EQ(m.error().text().rfind("total: ", 0), 0u) << m.error().text();
    } else {
      EXPECT_EQ(m.error().text(), c.want) << c.name;
    }
  }
}

// meterPreviewFrom builds the rows from the mapping, the evaluation, a status text with its ok
// flag, the meter's units and the clock. Send is the JSON of the reading that would go out.
TEST(MeterPreview, RowsAndTheReadingItSends) {
  MeterMapping m;
  m.Total = Modbus("holding", 0, "uint16");
  m.Rate = Modbus("holding", 1, "uint16");
  MeterView meter{.Unit = "kWh", .RateUnit = "kW"};
  MeterEvaluation e;
  // The row shows the total as read, in the meter's unit, followed by how many times it wrapped,
  // taken from Wraps.
  e.Total = Value{.V = 131077, .OK = true};
  e.Rate = Value{.V = 2.5, .OK = true};
  e.Wraps = 2;
  e.Reading = MeterReading{.Total = 131077, .Rate = 2.5};
  // The fraction .900 is dropped in the sent "at" field instead of rounding up, so 07.900 is sent
  // as 07.
  const SystemTime now = *ParseRFC3339("2026-12-15T10:00:07.900Z");
  meterLive p = meterPreviewFrom(m, e, {"Read 1 s ago", true}, meter, now);
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0].Field, "Total");
  // Holding address 0 is drawn in classic 1-based numbering as 40001.
  EXPECT_EQ(p.Rows[0].Point, "40001");
  EXPECT_EQ(p.Rows[0].Now, "131077 kWh (wrapped 2×)");
  EXPECT_EQ(p.Rows[1].Now, "2.5 kW");
  EXPECT_EQ(p.Send, "{\n  \"at\": \"2026-12-15T10:00:07Z\",\n  \"total\": 131077,\n  \"rate\": 2.5\n}");

  // In the second pass nothing is read: there is no reading, the total failed with a timeout,
  // there is no rate, and the total is counted from the rate.
  e.Reading.reset();
  e.Total = Value{.Err = "timeout"};
  e.Rate.reset();
  e.FromRate = true;
  p = meterPreviewFrom(m, e, {"Can't read", false}, meter, now);
  // With FromRate set and no rate value, only one row is left. Its Point names where the total
  // comes from instead of an address, and the failed read is drawn as a dash.
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0].Point, "counted from the rate");
  EXPECT_EQ(p.Rows[0].Now, "–");
  // Without a Reading there is nothing to send. The JSON keeps the empty send, an array of
  // problems, and the ok flag of the status pair as stateOk.
  EXPECT_EQ(p.Send, "");
  Json j = meterLiveJson(p);
  EXPECT_EQ(j["send"], "");
  EXPECT_TRUE(j["problems"].is_array());
  EXPECT_EQ(j["stateOk"], false);
}

// Each test pairs meter e1 with kW as its rate unit, and StartPages then saves it beside the
// machines.
class MeterPagesTest : public SourcePagesTest {
 protected:
  void SetUp() override {
    SourcePagesTest::SetUp();
    PairMainFeed("kW");
  }
};

TEST_F(MeterPagesTest, SavedFromTheFormAndShownWithItsPreview) {
  StartPages();
  // Only e1 is paired, so any other meter id is answered with a redirect home.
  EXPECT_EQ(Get("/meter?meter=e9")->status, 303) << "an unknown meter goes home";
  EXPECT_TRUE(Has(Get("/meter?meter=e1")->body, "Add a connection first"));
  const std::string id = AddModbus("Meters");
  auto page = Get("/meter?meter=e1");
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(Has(page->body, "<h1>Main feed</h1>"));
  EXPECT_TRUE(Has(page->body, "name=\"total.wraps\""));
  EXPECT_TRUE(Has(page->body, "Count the total from the rate"));
  EXPECT_TRUE(Has(page->body, "<option value=\"15\" selected>15 seconds</option>")) << page->body;

  // The rate has an area and a type but no address, so the saved mapping has no rate. total.wraps
  // and every are checked below.
  auto res = Post("/meter/save", {{"meter", "e1"},
                                  {"connection", id},
                                  {"total.area", "holding"},
                                  {"total.addr", "0"},
                                  {"total.type", "uint16"},
                                  {"total.scale", "0.1"},
                                  {"total.wraps", "65536"},
                                  {"rate.area", "holding"},
                                  {"rate.type", "float32"},
                                  {"every", "10"}});
  ASSERT_TRUE(res);
  // A good save answers 303, leading back to the same meter's page.
  ASSERT_EQ(res->status, 303) << res->body;
  EXPECT_EQ(res->get_header_value("Location"), "/meter?meter=e1");
  auto saved = agent_->MeterMapping("e1");
  ASSERT_TRUE(saved.mapping);
  EXPECT_EQ(saved.mapping->Total, Modbus("holding", 0, "uint16"));
  EXPECT_EQ(saved.mapping->WrapsAt, 65536);
  EXPECT_EQ(saved.mapping->EverySeconds, 10);
  EXPECT_FALSE(saved.mapping->Rate);

  // Once saved, the page adds the preview, a stop button and a data-live URL for the meter's event
  // stream.
  page = Get("/meter?meter=e1");
  EXPECT_TRUE(Has(page->body, " meter · reads from Meters"));
  EXPECT_TRUE(Has(page->body, "The reading it sends now"));
  EXPECT_TRUE(Has(page->body, "Stop reading this meter"));
  EXPECT_TRUE(Has(page->body, "data-live=\"/meter/events?meter=e1\""));
  // FirstEvent stops after one "data: " message and returns its JSON text.
  auto live = DecodeJson(FirstEvent("/meter/events?meter=e1"));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["rows"][0]["field"], "Total");
  EXPECT_EQ((*live)["rows"][0]["point"], "40001");
  EXPECT_TRUE((*live)["send"].is_string());

  // Delete needs confirmed=1. Afterwards there is no mapping, and the events URL answers 204
  // instead of opening a stream.
  res = Post("/meter/delete", {{"meter", "e1"}, {"confirmed", "1"}});
  EXPECT_EQ(res->status, 303);
  EXPECT_FALSE(agent_->MeterMapping("e1").mapping);
  EXPECT_EQ(Get("/meter/events?meter=e1")->status, 204) << "no mapping, no stream";
}

// Each refused post must answer 422, draw the input back into the form and leave the sources file
// byte for byte the same.
TEST_F(MeterPagesTest, RefusedMeterMappingKeepsTheInputAndChangesNothing) {
  StartPages();
  const std::string id = AddModbus("Meters");
  const std::string before = SourcesText();
  // good has no "every", so each case decides what the post carries for it.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"meter", "e1"},         {"connection", id},     {"total.area", "holding"}, {"total.addr", "7"},
      {"total.type", "uint32"}, {"total.scale", "1"},  {"rate.area", "holding"}};
  struct Case {
    std::pair<std::string, std::string> change;
    std::string error;
  };
  const Case cases[] = {
      {{"every", "4"}, "read every 5 to 60 seconds"},
      {{"every", "abc"}, "read every 5 to 60 seconds"},
      {{"total.wraps", "-1"}, "total: Wraps at is the number the device&#39;s count starts again from 0 at, like 65536"},
      {{"total.wraps", "abc"}, "total: Wraps at must be a number, like 65536"},
      {{"total.scale", "0"}, "total: the scale must be a number above 0"},
      {{"count", "1"}, "rate: give its address, to count the total from it"},
  };
  for (const Case& c : cases) {
    // The form's first value of a field counts: the change replaces it.
    auto fields = good;
    // The default "every" is added first. Removing every field named like the change then drops
    // it, or the good value, so the post carries only the case's value.
    fields.push_back({"every", "15"});
    std::erase_if(fields, [&](const auto& f) { return f.first == c.change.first; });
    fields.push_back(c.change);
    auto res = Post("/meter/save", fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    // Error texts are HTML-escaped on the page, which is why the apostrophe in the wraps message
    // appears as &#39;.
    EXPECT_TRUE(Has(res->body, c.error)) << c.error;
    // The total address 7 from good must be drawn back into the refused form.
    EXPECT_TRUE(Has(res->body, "name=\"total.addr\" value=\"7\"")) << "the input stays";
    EXPECT_EQ(SourcesText(), before) << c.error;
  }
  // With token false the csrf field is left out. The save is refused with 403 and the file stays
  // unchanged.
  EXPECT_EQ(Post("/meter/save", good, false)->status, 403) << "no form token, no save";
  EXPECT_EQ(SourcesText(), before);
}

TEST_F(MeterPagesTest, TheTotalAndTheRateOfferNumbersOnly) {
  StartPages();
  AddModbus("Meters");
  auto page = Get("/meter?meter=e1");
  ASSERT_TRUE(page);
  for (const std::string field : {"total", "rate"}) {
    // The slice runs from this select's opening tag to its first closing tag, so the checks only
    // look inside that one list.
    const size_t from = page->body.find("<select name=\"" + field + ".type\"");
    ASSERT_NE(from, std::string::npos) << field;
    const std::string list = page->body.substr(from, page->body.find("</select>", from) - from);
    EXPECT_FALSE(Has(list, "value=\"bool\"")) << list;
    EXPECT_TRUE(Has(list, "value=\"uint32\"")) << list;
    EXPECT_TRUE(Has(list, "value=\"float64\"")) << list;
  }
  // The word order box tells the page's script where it matters.
  EXPECT_TRUE(Has(page->body, "<label class=\"sub low\" data-wide=\"uint32 int32 float32 uint64 int64 float64\" "
                              "data-bits=\"coil discrete\"><input type=\"checkbox\" name=\"total.low\""))
      << page->body;
}

// A classic register number typed as an address is refused with a hint: 40001 is taken as holding
// register 0 and 40021 as register 20.
TEST_F(MeterPagesTest, AClassicRegisterNumberIsRefusedUnderItsRow) {
  StartPages();
  const std::string id = AddModbus("Meters");
  const std::string before = SourcesText();
  for (const auto& [row, number, meant] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"total", "40001", "0"}, {"rate", "40021", "20"}}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"meter", "e1"},          {"connection", id},   {"total.area", "holding"}, {"total.addr", "7"},
        {"total.type", "uint32"}, {"total.scale", "1"}, {"rate.area", "holding"},  {"rate.type", "float32"},
        {"every", "15"}};
    const std::string addr = row + ".addr";  // clang 14 can't capture a structured binding
    // The row's own address is removed before the number is added, so the post carries one value
    // for that field.
    std::erase_if(fields, [&](const auto& f) { return f.first == addr; });
    fields.push_back({row + ".addr", number});
    auto res = Post("/meter/save", fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    const std::string error = row + ": " + number + " is the number of holding register " + meant +
                              ", and addresses count from 0: did you mean " + meant + "?";
    // Under the row whose address field it is about.
    const size_t field = res->body.find("name=\"" + row + ".addr\" value=\"" + number + "\"");
    // The error row is a table row spanning the form's columns. Its text is built above from the
    // row, the number and the meant address.
    const size_t under = res->body.find("<tr class=\"field-error\"><td colspan=\"8\" class=\"bad\">" + error);
    ASSERT_NE(field, std::string::npos) << res->body;
    ASSERT_NE(under, std::string::npos) << res->body;
    EXPECT_LT(field, under);
    // The next "<tr" after the field must be the error row itself, which places the refusal
    // directly under its field's row.
    EXPECT_EQ(res->body.find("<tr", field), under) << "no other row between the field and its refusal";
    EXPECT_EQ(SourcesText(), before);
  }
}

}  // namespace
}  // namespace tallywick
