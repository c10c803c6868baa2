/*
 * Covers the per-device reading queue. openQueue loads the JSON-lines file queue/<id>.jsonl under
 * a data folder into memory, Append adds one encoded line, and Next hands out the oldest readings
 * without removing them while dropping too-old ones at the front. After a send, RemoveSent removes
 * by the sequence number Next reported, so readings the kQueueMaxReadings bound dropped in the
 * meantime are not removed a second time. Changes that remove readings rewrite the whole file
 * through a .tmp file; damaged lines are skipped on load, and after a failed rewrite memory keeps
 * the changes until a later write succeeds. The JSON shape of Reading and MeterReading is checked
 * too.
 */
#include "link/queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "platform/files.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kBase = 1797242400;  // 2026-12-14T10:00:00Z

// Builds a time from seconds and nanoseconds since the epoch; the tests give every time as an
// offset from kBase.
SystemTime T(int64_t secs, int64_t nanos = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The status doubles as a label that the tests read back with Statuses.
Reading Machine(int64_t secs, std::string status = "run") {
  Reading r;
  r.At = T(secs);
  r.Status = std::move(status);
  return r;
}

// Gives one reading exactly as the queue stores it, line feed included, for building files by hand
// and comparing with them.
std::string Line(const Reading& r) {
  auto s = EncodeJson(ReadingJson(r));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return *s + "\n";
}

// Splits on '\n' without keeping it; a last line with no line feed still counts, and a '\r' stays
// in its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX, so each test gets its own folder.
    std::string tmpl = ::testing::TempDir() + "queue_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    data_ = tmpl;
    // The path where openQueue<Reading>(data_, "M1") keeps its file, as the queuePath test
    // confirms.
    path_ = data_ + "/queue/M1.jsonl";
  }
  void TearDown() override { fs::remove_all(data_); }

  // Returns null after reporting a failure, so a broken open fails the test at its first use.
  std::shared_ptr<Queue<Reading>> Open() {
    auto q = openQueue<Reading>(data_, "M1");
    EXPECT_TRUE(q.ok()) << q.error().text();
    return q.ok() ? *q : nullptr;
  }
  // An unreadable file shows up as its error text in angle brackets, so comparisons fail readably
  // instead of throwing.
  std::string FileText() {
    auto s = ReadFile(path_);
    return s.ok() ? *s : "<" + s.error().text() + ">";
  }
  void WriteRaw(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::vector<std::string> Statuses(const std::vector<Reading>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Status);
    return out;
  }
  // A second queue on the same file shows what a fresh process would load; now is T(kBase), so
  // readings near kBase are not aged out.
  std::vector<std::string> ReopenStatuses() {
    auto q = Open();
    auto all = q->Next(100000, T(kBase));
    EXPECT_TRUE(all.ok());
    return Statuses(*all);
  }

  std::string data_;
  std::string path_;
};

TEST(ReadingJsonTest, KeysOrderAndOmitEmpty) {
  Reading full;
  full.At = T(kBase, 123000000);
  full.Status = "run";
  full.CycleCount = 0;  // zero counts are left out like absent ones
  full.BadCount = 3;
  full.PartNumber = "P<1>";
  full.Custom = {{"temp", 21.5}, {"air", -2}};
  Reading bare;
  bare.At = T(kBase);
  // For meters a total of 0 is still written and an absent rate is left out, while a rate of 0.0
  // is written.
  MeterReading noRate{T(kBase), 0, std::nullopt};
  MeterReading zeroRate{T(kBase, 5000000), 12.25, 0.0};

  struct Case {
    Json json;
    std::string want;
  } cases[] = {
      {ReadingJson(full), R"({"at":"2026-12-14T10:00:00.123Z","status":"run","badCount":3,)"
                          R"("partNumber":"P\u003c1\u003e","custom":{"air":-2,"temp":21.5}})"},
      {ReadingJson(bare), R"({"at":"2026-12-14T10:00:00Z"})"},
      {MeterReadingJson(noRate), R"({"at":"2026-12-14T10:00:00Z","total":0})"},
      {MeterReadingJson(zeroRate), R"({"at":"2026-12-14T10:00:00.005Z","total":12.25,"rate":0})"},
  };
  for (const auto& c : cases) {
    auto s = EncodeJson(c.json);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
}

// The first line is accepted: its +01:00 offset turns 11:00 into 10:00 UTC, unknown keys are
// ignored and a null custom value becomes 0. Fractional or string counts, string custom values, a
// non-object custom, a numeric time and an array at the top are refused.
TEST(ReadingJsonTest, Decoding) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"at":"2026-12-14T11:00:00+01:00","unknown":[1],"custom":{"a":null,"b":2}})", true},
      {R"({"at":"2026-12-14T10:00:00Z","cycleCount":1.5})", false},
      {R"({"at":"2026-12-14T10:00:00Z","cycleCount":"7"})", false},
      {R"({"at":"2026-12-14T10:00:00Z","custom":{"a":"1"}})", false},
      {R"({"at":"2026-12-14T10:00:00Z","custom":[1]})", false},
      {R"({"at":12})", false},
      {R"([{"at":"2026-12-14T10:00:00Z"}])", false},
  };
  for (const auto& c : cases) {
    auto j = DecodeJson(c.line);
    ASSERT_TRUE(j.ok()) << c.line;
    auto r = DecodeReading(*j);
    EXPECT_EQ(r.ok(), c.ok) << c.line;
  }
  auto r = DecodeReading(*DecodeJson(cases[0].line));
  EXPECT_EQ(r->At, T(kBase));
  EXPECT_EQ(r->Custom, (std::map<std::string, double>{{"a", 0}, {"b", 2}}));
  EXPECT_FALSE(r->CycleCount.has_value());
}

TEST(QueuePathTest, RefusesIdsThatNameOtherFiles) {
  // Empty ids, dot names, path separators, a drive-like colon and a newline are all refused, so an
  // id can only name one file inside the queue folder.
  for (std::string id : std::vector<std::string>{"", ".", "..", "../state", "a/b", "a\\b", "C:x", "a\nb"}) {
    EXPECT_FALSE(queuePath("/data", id).ok()) << Quote(id);
    EXPECT_FALSE(openQueue<Reading>("/data", id).ok()) << Quote(id);
  }
  auto p = queuePath("/data", "m-12_Ab.c");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/data/queue/m-12_Ab.c.jsonl");
}

TEST_F(QueueTest, AppendStoresUtcWholeMillisecondsAndReopensInOrder) {
  auto q = Open();
  Reading first = Machine(kBase + 50, "idle");
  // 987654321 ns is stored as 987 ms, cut off rather than rounded to 988.
  first.At = T(kBase + 50, 987654321);
  first.CycleCount = 12;
  first.Custom = {{"speed", 0.1}};
  ASSERT_FALSE(q->Append(first));
  // Appended out of time order on purpose: the queue keeps arrival order.
  ASSERT_FALSE(q->Append(Machine(kBase, "run")));
  ASSERT_FALSE(q->Append(Machine(kBase + 10, "down")));

  auto lines = Lines(FileText());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"at":"2026-12-14T10:00:50.987Z","status":"idle","cycleCount":12,"custom":{"speed":0.1}})");

  auto again = Open();
  auto got = again->Next(10, T(kBase));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  Reading want = first;
  want.At = T(kBase + 50, 987000000);
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ(Statuses(*got), (std::vector<std::string>{"idle", "run", "down"}));
}

TEST_F(QueueTest, MeterQueueKeepsTotalAndRate) {
  auto q = openQueue<MeterReading>(data_, "E7");
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE((*q)->Append(MeterReading{T(kBase, 1500000), 100.5, std::nullopt}));
  ASSERT_FALSE((*q)->Append(MeterReading{T(kBase + 5), 101, 3.25}));
  auto again = openQueue<MeterReading>(data_, "E7");
  ASSERT_TRUE(again.ok());
  auto got = (*again)->Next(10, T(kBase));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            (std::vector<MeterReading>{{T(kBase, 1000000), 100.5, std::nullopt}, {T(kBase + 5), 101, 3.25}}));
}

TEST_F(QueueTest, AppendBeyondTheBoundDropsTheOldestAndRewrites) {
  std::string text;
  // The file is filled to exactly kQueueMaxReadings, which the Len checks show to be 20000.
  for (size_t i = 0; i < kQueueMaxReadings; i++)
    text += Line(Machine(kBase + static_cast<int64_t>(i), std::to_string(i)));
  WriteRaw(path_, text);
  auto q = Open();
  ASSERT_EQ(q->Len(), 20000);

  // At the bound, appending drops the oldest reading "0", so the file now starts with "1" and
  // Dropped counts 1.
  ASSERT_FALSE(q->Append(Machine(kBase + 99999, "newest")));
  EXPECT_EQ(q->Len(), 20000);
  EXPECT_EQ(q->Dropped(), 1);
  auto lines = Lines(FileText());
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front() + "\n", Line(Machine(kBase + 1, "1")));
  EXPECT_NE(lines.back().find("newest"), std::string::npos);
  // The rewrite went through the .tmp file, and nothing of it remains.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(QueueTest, NextDropsOnlyTooOldReadingsAtTheFront) {
  // A week in seconds is the age limit: a reading exactly a week old is kept, and one second older
  // is dropped.
  const int64_t week = 604800;
  const SystemTime now = T(kBase);
  struct Case {
    std::vector<int64_t> ages;  // seconds before now, oldest first
    std::vector<std::string> want;
    int64_t dropped;
  } cases[] = {
      {{week + 1, week, 10}, {"1", "2"}, 1},
      {{week + 5, week + 1, 0}, {"2"}, 2},
      // Further back, an old reading waits until it reaches the front.
      {{week, week + 100, 1}, {"0", "1", "2"}, 0},
      {{week + 1}, {}, 1},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.ages.size(); i++) text += Line(Machine(kBase - c.ages[i], std::to_string(i)));
    WriteRaw(path_, text);
    auto q = Open();
    auto got = q->Next(10, now);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Statuses(*got), c.want);
    EXPECT_EQ(q->Dropped(), c.dropped);
    // What was dropped is gone from the file too.
    EXPECT_EQ(ReopenStatuses(), c.want);
  }
}

// A late send takes a batch, the service takes it, and meanwhile appends
// push the queue over its bound: only what was sent may leave, never a
// reading that was still waiting.
TEST_F(QueueTest, RemoveSentCountsReadingsDroppedDuringTheSend) {
  std::string full;
  for (size_t i = 0; i < kQueueMaxReadings; i++)
    full += Line(Machine(kBase + static_cast<int64_t>(i), std::to_string(i)));
  struct Case {
    int appendedDuringSend;  // readings appended while the batch of 50 was out
    std::string firstLeft;   // the oldest reading left afterwards
    int len;
  } cases[] = {
      {0, "50", 19950},
      {10, "50", 19960},  // 10 of the batch were dropped over the bound: 40 more leave
      {50, "50", 20000},  // the whole batch was dropped: nothing more leaves
      {70, "70", 20000},  // the bound dropped past the batch
  };
  for (const Case& c : cases) {
    WriteRaw(path_, full);
    auto q = Open();
    uint64_t first = 0;
    // first receives the sequence number of the batch's front, which RemoveSent needs later.
    auto batch = q->Next(50, T(kBase), &first);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(batch->front().Status, "0");
    for (int i = 0; i < c.appendedDuringSend; i++) ASSERT_FALSE(q->Append(Machine(kBase + 99999, "new")));
    // With 10 appended, the bound dropped 0 to 9 from the batch, so only 10 to 49 leave: 20000 +
    // 10 - 10 - 40 = 19960. With 70 appended, all 50 were already gone and nothing more is
    // removed.
    ASSERT_FALSE(q->RemoveSent(first, static_cast<int>(batch->size())));
    EXPECT_EQ(Statuses(*q->Next(1, T(kBase))), std::vector<std::string>{c.firstLeft}) << c.appendedDuringSend;
    EXPECT_EQ(q->Len(), c.len) << c.appendedDuringSend;
    EXPECT_EQ(ReopenStatuses().front(), c.firstLeft) << "the file agrees";
  }
}

TEST_F(QueueTest, NextAndRemoveCounts) {
  auto q = Open();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(q->Append(Machine(kBase + i, std::to_string(i))));
  // Next only reads, and a count of 0 returns nothing.
  EXPECT_EQ(Statuses(*q->Next(2, T(kBase))), (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(q->Next(0, T(kBase))->empty());
  // Head is the sequence number of the current front, so this removes "0" and "1" and rewrites the
  // file.
  ASSERT_FALSE(q->RemoveSent(q->Head(), 2));
  EXPECT_EQ(Statuses(*q->Next(10, T(kBase))), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"2", "3", "4"}));
  // Removing more than there is empties the queue and its file.
  ASSERT_FALSE(q->RemoveSent(q->Head(), 10));
  EXPECT_EQ(q->Len(), 0);
  // An empty queue deletes its file rather than leaving it empty.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(q->Next(10, T(kBase))->empty());
}

TEST_F(QueueTest, DamagedLinesAreSkippedAndTheRestKept) {
  Reading big = Machine(kBase + 4, "long");
  big.PartNumber = std::string(70000, 'x');
  // Besides the blank line and "not json", the load also skips a line with no time, one with a
  // 70000-byte part number, a string count, the zero time, a number overflowing to infinity,
  // invalid UTF-8, an array and null; the CRLF line is kept.
  std::string text = Line(Machine(kBase, "first")) + "\n" + "not json\n" + R"({"status":"no time"})" + "\n" +
                     Line(big) + R"({"at":"2026-12-14T10:00:00Z","cycleCount":"7"})" + "\n" +
                     R"({"at":"0001-01-01T00:00:00Z","status":"zero"})" + "\n" +
                     R"({"at":"2026-12-14T10:00:00Z","custom":{"m":1e999}})" + "\n" +
                     "{\"at\":\"2026-12-14T10:00:00Z\",\"status\":\"\xff\"}\n" + "[1,2]\n" + "null\n" +
                     "{\"at\":\"2026-12-14T10:00:01Z\",\"status\":\"crlf\"}\r\n" +
                     Line(Machine(kBase + 2, "last"));
  text.pop_back();  // the last line lacks its line feed
  WriteRaw(path_, text);

  auto q = Open();
  EXPECT_EQ(Statuses(*q->Next(100, T(kBase))), (std::vector<std::string>{"first", "crlf", "last"}));
  // The next change writes the file clean, and the new line is not glued
  // onto the unterminated one.
  ASSERT_FALSE(q->Append(Machine(kBase + 3, "new")));
  // The rewrite drops the damaged lines and stores the CRLF reading with a plain line feed.
  EXPECT_EQ(FileText(), Line(Machine(kBase, "first")) + Line(Machine(kBase + 1, "crlf")) +
                            Line(Machine(kBase + 2, "last")) + Line(Machine(kBase + 3, "new")));
}

TEST_F(QueueTest, AppendAfterACutOffLineKeepsTheNewReading) {
  // The last line is cut off with no line feed; the new reading must still start on a line of its
  // own.
  WriteRaw(path_, Line(Machine(kBase, "kept")) + R"({"at":"2026-12-14T10:0)");
  auto q = Open();
  ASSERT_FALSE(q->Append(Machine(kBase + 1, "after")));
  EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"kept", "after"}));
}

TEST_F(QueueTest, ReadingsThatCannotBeStoredAreRefusedWithNoChange) {
  auto q = Open();
  Reading nan = Machine(kBase);
  // A NaN cannot be written as JSON and a 70000-byte key is too long for a line, so Append returns
  // an error and neither reading reaches memory or the file.
  nan.Custom["m"] = std::numeric_limits<double>::quiet_NaN();
  Reading huge = Machine(kBase);
  huge.Custom[std::string(70000, 'k')] = 1;
  for (const Reading& r : {nan, huge}) {
    EXPECT_TRUE(q->Append(r));
    EXPECT_EQ(q->Len(), 0);
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(QueueTest, InvalidUtf8IsStoredAsReplacementCharacters) {
  auto q = Open();
  ASSERT_FALSE(q->Append(Machine(kBase, "r\xffn")));
  // The \xff byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"r\xef\xbf\xbdn"}));
}

TEST_F(QueueTest, FailedRewriteLeavesTheEarlierFileWhole) {
  auto q = Open();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(q->Append(Machine(kBase + i, std::to_string(i))));
  const std::string before = FileText();
  // A folder where the temporary file goes makes the rewrite fail, even for root.
  fs::create_directory(path_ + ".tmp");

  // RemoveSent returns the error but the reading is gone from memory, so Len is 2 while the file
  // still holds 3.
  EXPECT_TRUE(q->RemoveSent(q->Head(), 1));
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(q->Len(), 2);
  // While the file lags behind, an append still keeps the reading in memory...
  EXPECT_TRUE(q->Append(Machine(kBase + 3, "3")));
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(q->Len(), 3);

  // ...and once writing works again the whole queue is written, so the
  // removed reading does not come back and the unsaved one is not lost.
  fs::remove(path_ + ".tmp");
  // This append succeeds and writes "1" to "4": the earlier removal and the unsaved reading are
  // both in the file.
  ASSERT_FALSE(q->Append(Machine(kBase + 4, "4")));
  EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(QueueTest, LeftoverTemporaryFileFromACrashIsIgnored) {
  const std::string file =
      Line(Machine(kBase, "0")) + Line(Machine(kBase + 1, "1")) + Line(Machine(kBase + 2, "2"));
  struct Case {
    std::string name;
    std::string tmp;  // what the crashed rewrite left beside the file
  } cases[] = {
      {"complete", Line(Machine(kBase + 1, "1")) + Line(Machine(kBase + 2, "2"))},
      {"cut short", Line(Machine(kBase + 1, "1")) + R"({"at":"2026)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(path_, file);
    // The .tmp content is never loaded; only the main file counts.
    WriteRaw(path_ + ".tmp", c.tmp);
    // The rename never happened: the queue is the old file, each reading once.
    auto q = Open();
    EXPECT_EQ(Statuses(*q->Next(10, T(kBase))), (std::vector<std::string>{"0", "1", "2"}));
    ASSERT_FALSE(q->Append(Machine(kBase + 3, "3")));
    EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"0", "1", "2", "3"}));
    ASSERT_FALSE(q->RemoveSent(q->Head(), 1));
    EXPECT_EQ(ReopenStatuses(), (std::vector<std::string>{"1", "2", "3"}));
    // After a successful rewrite no .tmp is left.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

TEST_F(QueueTest, FilesAndFolderAreOwnerOnly) {
  auto q = Open();
  ASSERT_FALSE(q->Append(Machine(kBase)));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((data_ + "/queue").c_str(), &st), 0);
  // The queue folder is owner-only as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(q->Append(Machine(kBase + 1)));
  ASSERT_FALSE(q->RemoveSent(q->Head(), 1));  // rewritten through the temporary file
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueTest, DeleteEmptiesTheQueueAndKeepsTheDroppedCount) {
  auto never = Open();
  EXPECT_FALSE(never->Delete());  // no file was ever written

  // 700000 seconds is more than a week, so Next drops "old".
  WriteRaw(path_, Line(Machine(kBase - 700000, "old")) + Line(Machine(kBase, "new")));
  auto q = Open();
  ASSERT_TRUE(q->Next(10, T(kBase)).ok());
  ASSERT_EQ(q->Dropped(), 1);
  ASSERT_FALSE(q->Delete());
  EXPECT_EQ(q->Len(), 0);
  // Delete empties the queue and its file but keeps the count of readings dropped before.
  EXPECT_EQ(q->Dropped(), 1);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(Open()->Len(), 0);
}

TEST_F(QueueTest, UnreadableFileIsAnError) {
  fs::create_directories(path_);  // a folder cannot be read as the queue file
  auto q = openQueue<Reading>(data_, "M1");
  ASSERT_FALSE(q.ok());
  // The error is not "not exist", so an unreadable file stays apart from a queue that has no file
  // yet.
  EXPECT_FALSE(q.error().Is(ErrNotExist()));
}

TEST_F(QueueTest, ConcurrentAppendsEachWriteOneWholeLine) {
  auto q = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++)
        EXPECT_FALSE(q->Append(Machine(kBase + t * 100 + i, "t" + std::to_string(t))));
    });
  }
  // Len read during the appends never exceeds the 100 readings in flight.
  for (int i = 0; i < 50; i++) EXPECT_LE(q->Len(), 100);
  for (auto& th : threads) th.join();
  EXPECT_EQ(q->Len(), 100);
  // A fresh load finds 100 valid lines, so no two appends mixed their bytes in one line.
  EXPECT_EQ(ReopenStatuses().size(), 100u);
}

}  // namespace
}  // namespace tallywick
