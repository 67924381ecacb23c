// The plain parts behind the companion windows: the falling characters, the drop-down rule, the
// popup's download address and the maker's web addresses.
#include <gtest/gtest.h>

#include <set>

#include "companion/DropDownMenu.h"
#include "companion/FallingCharacters.h"
#include "companion/UpdateCheck.h"
#include "companion/Website.h"

namespace {

using namespace std::chrono_literals;

// Reset cuts the surface into 8×12 cells and adds two drops per column, capped at 5000. In the
// first case, 462/8 = 57 columns, 413/12 = 34 rows and 57 × 2 = 114 drops. In the last case,
// 40000/8 = 5000 columns would give 10000 drops, but the cap stops the table at 5000.
TEST(FallingCharactersTest, ResetAddsTwoDropsPerColumnUpToTheTableSize) {
    struct TCase {
        int Width, Height, Columns, Rows, Drops;
    };
    const TCase cases[] = {
        {462, 413, 57, 34, 114},       // the About window
        {7, 400, 0, 33, 0},            // narrower than one column: no drops
        {8, 11, 1, 0, 2},              // one column, no full row
        {40000, 120, 5000, 10, 5000},  // the table never grows beyond 5000
    };
    // A single object serves every case, so each Reset must replace the earlier table; it must not
    // add to it.
    TFallingCharacters rain;
    for (const TCase& c : cases) {
        rain.Reset(c.Width, c.Height);
        EXPECT_EQ(rain.MatrixWidth(), c.Columns) << c.Width;
        EXPECT_EQ(rain.MatrixHeight(), c.Rows) << c.Width;
        ASSERT_EQ(rain.DropCount(), c.Drops) << c.Width;
        for (int i = 0; i < rain.DropCount(); ++i) {
            // Drops are handed out round-robin, so drop i lands in column i % Columns. With 0
            // columns the loop never runs, so the modulo is never taken.
            EXPECT_EQ(rain.Drop(i).Column, i % c.Columns);
            EXPECT_GE(rain.Drop(i).Row, 0);
            // When there is no full row, as in the 8×11 case, the bound becomes 0 and every drop
            // must sit on row 0.
            EXPECT_LE(rain.Drop(i).Row, std::max(c.Rows - 1, 0));
        }
    }
}

TEST(FallingCharactersTest, ColoursFollowTheIntensity) {
    using TColor = TFallingCharacters::TColor;
    EXPECT_EQ(TFallingCharacters::BrightColor(0), (TColor{0, 0, 0}));  // invisible on black
    EXPECT_EQ(TFallingCharacters::DimColor(0), (TColor{0, 0, 0}));
    // Each channel of the dim shade is about a third of the bright one (148/49, 252/84, 98/32).
    // Intensity 50 gives about half of the bright values at 99.
    EXPECT_EQ(TFallingCharacters::BrightColor(99), (TColor{148, 252, 98}));  // b = 252
    EXPECT_EQ(TFallingCharacters::DimColor(99), (TColor{49, 84, 32}));       // d = 84
    EXPECT_EQ(TFallingCharacters::BrightColor(50), (TColor{74, 127, 49}));
}

TEST(FallingCharactersTest, AStepErasesFortyRowsAboveDrawsDimAboveAndBrightAtTheDrop) {
    TFallingCharacters rain;
    // A width of 8 and a height of 600 give one column of 50 rows, and therefore two drops.
    rain.Start(8, 12 * 50);  // one column, 50 rows
    ASSERT_EQ(rain.DropCount(), 2);
    struct TCall {
        char Kind;  // 'e' erase, 'd' draw
        int Column, Row;
        char C;
    };
    std::vector<TCall> calls;
    // The painter is an erase callback and a draw callback. Recording every call in order lets the
    // test check that the erase comes before both draws.
    TFallingCharacters::TPainter painter{[&](int column, int row) {
                                             calls.push_back({'e', column, row, 0});
                                         },
                                         [&](int column, int row, char c, TFallingCharacters::TColor) {
                                             calls.push_back({'d', column, row, c});
                                         }};
    const TFallingCharacters::TDrop before = rain.Drop(0);
    rain.Step(painter);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].Kind, 'e');
    EXPECT_EQ(calls[0].Row, rain.EraseRow(before.Row));
    // The erase row is 40 rows above the drop and wraps through 51 rows. A drop at row 10 erases
    // row 10 - 40 + 51 = 21, and one at row 45 erases row 5.
    EXPECT_EQ(rain.EraseRow(before.Row), before.Row >= 40 ? before.Row - 40 : before.Row - 40 + 51);
    size_t next = 1;
    // A drop on row 0 has no row above it, so the dim draw is skipped and the bright draw follows
    // the erase directly.
    if (before.Row > 0) {
        EXPECT_EQ(calls[next].Kind, 'd');
        EXPECT_EQ(calls[next].Row, before.Row - 1);
        ++next;
    }
    EXPECT_EQ(calls[next].Kind, 'd');
    EXPECT_EQ(calls[next].Row, before.Row);
    // The bright character is always one of the letters q, n or d.
    EXPECT_NE(std::string("qnd").find(calls[next].C), std::string::npos);
    EXPECT_EQ(rain.Drop(0).Row, before.Row + 1);  // step 0 is a multiple of every speed
    // The counter counts steps, not moves, so it reads 1 after one Step whatever the drop's speed.
    EXPECT_EQ(rain.StepCounter(), 1u);
}

TEST(FallingCharactersTest, DropsWrapToTheTopAfterLeavingTheGrid) {
    TFallingCharacters rain;
    rain.Start(8, 24);  // two rows: a drop wraps once its row exceeds 3
    TFallingCharacters::TPainter painter{[](int, int) {}, [](int, int, char, TFallingCharacters::TColor) {}};
    std::set<int> rows;
    // Speeds run from 1 to 3, so 60 steps give at least 20 moves. That is enough to pass every row
    // from 0 to 3 and wrap more than once.
    for (int step = 0; step < 60; ++step) {
        rain.Step(painter);
        rows.insert(rain.Drop(0).Row);
        EXPECT_LE(rain.Drop(0).Row, 3);
    }
    EXPECT_TRUE(rows.count(0));
    EXPECT_TRUE(rows.count(3));
}

// The gate remembers the last closed button-and-menu pair and when it closed. A ShouldOpen for
// that same pair under 100 ms later returns false and forgets the pair: 99 ms is refused and 100
// ms is allowed.
TEST(DropDownGateTest, AClickSoonAfterTheMenuClosedOnlyClosesIt) {
    TDropDownGate gate;
    // The three ints serve only as distinct addresses. All their values are equal, so only pointer
    // identity can separate the results.
    const int button = 0, menu = 0, other = 0;
    const auto t0 = TDropDownGate::TClock::time_point{} + 1h;
    EXPECT_TRUE(gate.ShouldOpen(&button, &menu, t0));
    gate.Closed(&button, &menu, t0);
    EXPECT_FALSE(gate.ShouldOpen(&button, &menu, t0 + 99ms));  // the closing click
    EXPECT_TRUE(gate.ShouldOpen(&button, &menu, t0 + 120ms));  // the pair was forgotten
    gate.Closed(&button, &menu, t0 + 200ms);
    EXPECT_TRUE(gate.ShouldOpen(&button, &menu, t0 + 300ms));  // 100 ms later opens again
    gate.Closed(&button, &menu, t0 + 400ms);
    // A different button opens even though the pair was stored. It leaves the pair in place, so
    // the original button is still refused 20 ms after the close.
    EXPECT_TRUE(gate.ShouldOpen(&other, &menu, t0 + 410ms));  // another button
    EXPECT_FALSE(gate.ShouldOpen(&button, &menu, t0 + 420ms));
}

// Only http or https addresses with a host pass unchanged, with the scheme letters in any case. A
// leading space, a space inside the address, a newline or any other scheme sends the user to the
// maker's root instead.
TEST(DownloadAddressTest, OnlyWebAddressesAreOpenedAsTheyAre) {
    SetMakerWebsiteHost("maker.test");
    const std::pair<std::string, std::string> cases[] = {
        {"https://dl.example.org/p-1.3.tar.gz", "https://dl.example.org/p-1.3.tar.gz"},
        {"http://dl.example.org/p", "http://dl.example.org/p"},
        {"HtTpS://dl.example.org/p", "HtTpS://dl.example.org/p"},
        {"", "http://maker.test/"},
        {"https://", "http://maker.test/"},
        {"file:///etc/passwd", "http://maker.test/"},
        {"javascript:alert(1)", "http://maker.test/"},
        {"ftp://dl.example.org/p", "http://maker.test/"},
        {" https://dl.example.org/p", "http://maker.test/"},
        {"https://dl.example.org/a b", "http://maker.test/"},
        {"https://dl.example.org/\n", "http://maker.test/"},
        {"httpx://dl.example.org/", "http://maker.test/"},
    };
    for (const auto& [offered, opened] : cases) EXPECT_EQ(DownloadAddressToOpen(offered), opened) << offered;
}

// MakerWebsiteUrl uses the scheme and path exactly as given, while the root uses http and a bare
// slash.
TEST(MakerWebsiteTest, AddressesJoinSchemeHostAndPath) {
    SetMakerWebsiteHost("127.0.0.1:8080");
    EXPECT_EQ(MakerWebsiteUrl("https", "/translation/"), "https://127.0.0.1:8080/translation/");
    EXPECT_EQ(MakerWebsiteRoot(), "http://127.0.0.1:8080/");
    // The host is a process-wide setting, so it is put back to the value the other tests expect.
    SetMakerWebsiteHost("maker.test");
}

}  // namespace
