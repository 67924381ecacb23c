/*
 * Drives the falling-character animation on a grid of fixed-size cells. Start or Reset derives the
 * grid from pixel dimensions and fills the drop table, then each Step paints every drop through
 * the caller's TPainter callbacks and moves it. The table, the step counter and the random engine
 * belong to one process-wide instance, so every caller shares the same animation.
 */
#include "companion/FallingCharacters.h"

#include <cstring>

TFallingCharacters& TFallingCharacters::Instance() {
    static TFallingCharacters instance;
    return instance;
}

void TFallingCharacters::Start(int width, int height) {
    step_ = 0;
    Reset(width, height);
}

void TFallingCharacters::Reset(int width, int height) {
    // Only whole cells count: 100 × 30 pixels gives 12 columns and 2 rows.
    matrixWidth_ = width > 0 ? width / kCharWidth : 0;
    matrixHeight_ = height > 0 ? height / kCharHeight : 0;
    dropCount_ = 0;
    for (int i = 0; i < 2 * matrixWidth_; ++i) AddDrop();
}

void TFallingCharacters::AddDrop() {
    if (dropCount_ >= kMaxDrops) return;
    TDrop& drop = drops_[dropCount_];
    // Drop i goes to column i modulo the width, so Reset's 2 × columns drops put two in each
    // column. Reset only calls this when the width is at least 1.
    drop.Column = dropCount_ % matrixWidth_;
    drop.Row = matrixHeight_ > 0 ? Random(0, matrixHeight_ - 1) : 0;
    drop.Speed = Random(1, 3);
    drop.Intensity = Random(0, 99);
    ++dropCount_;
}

int TFallingCharacters::Random(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
}

int TFallingCharacters::EraseRow(int row) const {
    // With 50 rows, a drop in row 10 erases row 10 - 40 + 51 = 21.
    int erase = row - kEraseDistance;
    while (erase < 0) erase += matrixHeight_ + 1;
    return erase;
}

TFallingCharacters::TColor TFallingCharacters::BrightColor(int intensity) {
    // Intensity 99 gives b = 252 and the colour (148, 252, 98); DimColor divides by 3 first and
    // gives (49, 84, 32).
    const int b = intensity * 255 / 100;
    return {static_cast<uint8_t>(b * 150 / 255), static_cast<uint8_t>(b),
            static_cast<uint8_t>(b * 100 / 255)};
}

TFallingCharacters::TColor TFallingCharacters::DimColor(int intensity) {
    const int d = intensity * 255 / 100 / 3;
    return {static_cast<uint8_t>(d * 150 / 255), static_cast<uint8_t>(d),
            static_cast<uint8_t>(d * 100 / 255)};
}

void TFallingCharacters::Step(const TPainter& painter) {
    const int characterCount = static_cast<int>(std::strlen(kCharacters));
    for (int i = 0; i < dropCount_; ++i) {
        TDrop& drop = drops_[i];
        const char c = kCharacters[Random(0, characterCount - 1)];
        painter.EraseCell(drop.Column, EraseRow(drop.Row));
        if (drop.Row > 0) painter.DrawChar(drop.Column, drop.Row - 1, c, DimColor(drop.Intensity));
        painter.DrawChar(drop.Column, drop.Row, c, BrightColor(drop.Intensity));
        // A drop of speed 3 moves on steps 0, 3, 6 and so on.
        if (step_ % static_cast<unsigned>(drop.Speed) == 0) {
            ++drop.Row;
            if (drop.Row > matrixHeight_ + 1) {
                drop.Row = 0;
                drop.Speed = Random(1, 3);
                drop.Intensity = Random(0, 99);
            }
        }
    }
    ++step_;
}
