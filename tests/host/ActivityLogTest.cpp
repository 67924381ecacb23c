#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "host/ActivityLog.h"

namespace {

class CountingSink : public ILogCountSink {
  public:
    void LogCountChanged() override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(ActivityLogTest, TimeColumnUsesTheTimeSeparator) {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 5;
    time.tm_hour = 14;
    time.tm_min = 7;
    time.tm_sec = 9;
    EXPECT_EQ(FormatLogTime(time, ':'), "2024-03-05 14:07:09");
    EXPECT_EQ(FormatLogTime(time, '.'), "2024-03-05 14.07.09");
}

TEST(ActivityLogTest, TheCLocaleSeparatesTimeWithAColon) {
    // Only the C locales are installed on the build machines; their time format is "%H:%M:%S".
    const char* saved = std::getenv("LC_ALL");
    const std::string previous = saved ? saved : "";
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(LocaleTimeSeparator(), ':');
    if (saved) {
        ::setenv("LC_ALL", previous.c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

TEST(ActivityLogTest, AppendStampsTheLineAndTellsTheSink) {
    CountingSink sink;
    TActivityLog log(100, ':');
    log.SetSink(&sink);
    log.LogMessage("HTTP Proxy Server stopped");
    ASSERT_EQ(log.Count(), 1u);
    const TMyRecord record = *log.Record(0);
    EXPECT_EQ(record.FLogLine, "HTTP Proxy Server stopped");
    EXPECT_TRUE(std::regex_match(record.FLogTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << record.FLogTime;
    EXPECT_EQ(sink.calls, 1);
    EXPECT_FALSE(log.Record(1).has_value());
}

TEST(ActivityLogTest, CopyCommands) {
    TActivityLog log(100, ':');
    EXPECT_EQ(log.CopyAll(), "");
    log.LogMessage("first");
    log.LogMessage("second line");
    const std::string t0 = log.Record(0)->FLogTime;
    const std::string t1 = log.Record(1)->FLogTime;

    EXPECT_EQ(log.CopyAll(), t0 + " first\r\n" + t1 + " second line\r\n");
    EXPECT_EQ(log.CopySelected(1), t1 + " second line");      // no line break
    EXPECT_EQ(log.CopySelected(std::nullopt), std::nullopt);  // nothing selected: clipboard untouched
    EXPECT_EQ(log.CopySelected(2), std::nullopt);
}

TEST(ActivityLogTest, ClearEmptiesAndLaterLinesStartAtRowZero) {
    TActivityLog log(100, ':');
    log.LogMessage("a");
    log.LogMessage("b");
    log.Clear();
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_EQ(log.CopyAll(), "");
    EXPECT_EQ(log.Extent().First, 2u);  // a view showing two rows can tell both went away
    log.LogMessage("HTTP Proxy Client disconnected: 127.0.0.1");
    EXPECT_EQ(log.Record(0)->FLogLine, "HTTP Proxy Client disconnected: 127.0.0.1");
}

TEST(ActivityLogTest, PassingTheCapDropsTheOldestTenthAtOnce) {
    TActivityLog log(20, ':');
    for (int i = 0; i < 20; ++i) log.LogMessage(std::to_string(i));
    EXPECT_EQ(log.Count(), 20u);
    log.LogMessage("20");
    // 21 lines passed the cap of 20: keep 18, so 3 leave in one step.
    const TLogExtent extent = log.Extent();
    EXPECT_EQ(extent.First, 3u);
    EXPECT_EQ(extent.Count, 18u);
    EXPECT_EQ(log.Record(0)->FLogLine, "3");
    EXPECT_EQ(log.Record(17)->FLogLine, "20");

    log.SetMaxLines(5);  // lowering the cap trims at once
    EXPECT_EQ(log.Count(), 5u);
    EXPECT_EQ(log.Record(4)->FLogLine, "20");
}

TEST(ActivityLogTest, ByteCapDropsTheOldestTenthAtOnce) {
    TActivityLog log(1000, ':');
    const std::string line(1000, 'x');
    const size_t perRecord = 19 + line.size() + TActivityLog::kRecordOverhead;  // time, line, overhead
    log.SetMaxBytes(10 * perRecord);
    for (int i = 0; i < 10; ++i) log.LogMessage(line);
    EXPECT_EQ(log.Count(), 10u);
    EXPECT_EQ(log.Bytes(), 10 * perRecord);
    log.LogMessage(line);
    // Past the cap: down to nine tenths of it, in one step.
    EXPECT_EQ(log.Count(), 9u);
    EXPECT_EQ(log.Extent().First, 2u);
    EXPECT_LE(log.Bytes(), 9 * perRecord);

    log.SetMaxBytes(1);  // however small the cap, the newest record stays
    EXPECT_EQ(log.Count(), 1u);
    log.Clear();
    EXPECT_EQ(log.Bytes(), 0u);
}

TEST(ActivityLogTest, LongLinesAreCutAndMarked) {
    const size_t max = TActivityLog::kMaxLineLength;
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* comment;
        std::string line;
        std::string stored;
    };
    const Case cases[] = {
        {"at the limit: whole", std::string(max, 'a'), std::string(max, 'a')},
        {"one byte more: cut", std::string(max + 1, 'a'), std::string(max, 'a') + " [cut: 4097 bytes]"},
        {"a character across the limit goes whole", std::string(max - 1, 'a') + euro,
         std::string(max - 1, 'a') + " [cut: 4098 bytes]"},
        {"the largest request line", std::string(16384 * 3, 'b'),
         std::string(max, 'b') + " [cut: 49152 bytes]"},
    };
    TActivityLog log(100, ':');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        log.LogMessage(c.line);
        EXPECT_EQ(log.Record(log.Count() - 1)->FLogLine, c.stored);
    }
}

TEST(ActivityLogTest, AViewCatchesUpWithDropsAndAppendsBetweenItsUpdates) {
    struct Case {
        const char* name;
        TLogExtent shown;
        TLogExtent now;
        size_t removed;
        size_t count;
    };
    const Case cases[] = {
        {"only appended", {0, 5}, {0, 8}, 0, 8},
        {"cap dropped three, two appended", {0, 10}, {3, 9}, 3, 9},
        {"cleared", {4, 6}, {10, 0}, 6, 0},
        {"cleared and refilled past what the view showed", {4, 6}, {30, 2}, 6, 2},
        {"an empty view, after drops it never showed", {0, 0}, {7, 3}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TLogViewChange change = LogViewChange(c.shown, c.now);
        EXPECT_EQ(change.Removed, c.removed);
        EXPECT_EQ(change.Count, c.count);
    }

    TActivityLog log(10, ':');
    for (int i = 0; i < 11; ++i) log.LogMessage(std::to_string(i));  // records 0 and 1 dropped
    EXPECT_FALSE(log.RecordBySequence(1).has_value());
    EXPECT_EQ(log.RecordBySequence(2)->FLogLine, "2");
    EXPECT_EQ(log.RecordBySequence(10)->FLogLine, "10");
    EXPECT_FALSE(log.RecordBySequence(11).has_value());
}

TEST(ActivityLogTest, RecordsFromSkipsWhatWasDroppedAndResumesWhereItLeft) {
    TActivityLog log(10, ':');
    uint64_t next = 0;
    log.LogMessage("a");
    ASSERT_EQ(log.RecordsFrom(next).size(), 1u);
    EXPECT_EQ(next, 1u);
    EXPECT_TRUE(log.RecordsFrom(next).empty());
    for (int i = 0; i < 15; ++i) log.LogMessage(std::to_string(i));
    const std::vector<TMyRecord> records = log.RecordsFrom(next);
    ASSERT_EQ(records.size(), log.Count());
    EXPECT_EQ(records.back().FLogLine, "14");
    EXPECT_EQ(next, log.Extent().First + log.Count());
}

TEST(ActivityLogTest, ManyThreadsLoseAndDuplicateNothing) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    CountingSink sink;
    TActivityLog log(kThreads * kLines, ':');
    log.SetSink(&sink);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) log.LogMessage(std::to_string(t) + "-" + std::to_string(i));
            });
        }
    }
    ASSERT_EQ(log.Count(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(sink.calls, kThreads * kLines);
    std::set<std::string> seen;
    std::vector<int> lastOfThread(kThreads, -1);
    for (size_t row = 0; row < log.Count(); ++row) {
        const std::string line = log.Record(row)->FLogLine;
        EXPECT_TRUE(seen.insert(line).second) << "duplicate " << line;
        // Each thread's lines keep the order it wrote them in.
        const int t = std::stoi(line.substr(0, line.find('-')));
        const int i = std::stoi(line.substr(line.find('-') + 1));
        EXPECT_GT(i, lastOfThread[static_cast<size_t>(t)]);
        lastOfThread[static_cast<size_t>(t)] = i;
    }
}

}  // namespace
