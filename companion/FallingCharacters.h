#pragma once
// The About window's falling characters: a table of drops on a grid of 8 × 12 pixel cells, one
// table and one step counter for the whole process. The window owns the drawing; this decides
// what goes into which cell.

#include <array>
#include <cstdint>
#include <functional>
#include <random>

class TFallingCharacters {
  public:
    static constexpr int kMaxDrops = 5000;
    static constexpr int kCharWidth = 8;
    static constexpr int kCharHeight = 12;
    static constexpr int kEraseDistance = 40;  // rows between a drop and the cell it erases
    static constexpr const char* kCharacters = "qnd";

    struct TDrop {
        int Column = 0;
        int Row = 0;
        int Speed = 1;      // moves every Speed-th step: 1 to 3
        int Intensity = 0;  // 0 to 99
    };
    struct TColor {
        uint8_t Red, Green, Blue;
        bool operator==(const TColor&) const = default;
    };
    // What one step asks the window to do, in order, for every drop.
    struct TPainter {
        std::function<void(int column, int row)> EraseCell;                       // fill black
        std::function<void(int column, int row, char c, TColor color)> DrawChar;  // on black
    };

    // The process-wide table.
    static TFallingCharacters& Instance();

    // Sizes the grid to a surface of `width` × `height` pixels, empties the table and adds
    // 2 × columns drops (at most kMaxDrops). The window fills the surface black itself.
    void Reset(int width, int height);
    // Starts over: step counter 0, then Reset.
    void Start(int width, int height);
    // One timer step: every drop draws a random character and moves when due.
    void Step(const TPainter& painter);

    int MatrixWidth() const { return matrixWidth_; }
    int MatrixHeight() const { return matrixHeight_; }
    int DropCount() const { return dropCount_; }
    const TDrop& Drop(int index) const { return drops_[index]; }
    unsigned StepCounter() const { return step_; }

    // The bright and dim colours of a drop of `intensity`.
    static TColor BrightColor(int intensity);
    static TColor DimColor(int intensity);
    // The row whose cell a drop in `row` erases: 40 rows above, wrapped into the grid.
    int EraseRow(int row) const;

  private:
    void AddDrop();
    int Random(int low, int high);  // inclusive

    std::array<TDrop, kMaxDrops> drops_{};
    int dropCount_ = 0;
    int matrixWidth_ = 0;
    int matrixHeight_ = 0;
    unsigned step_ = 0;
    std::mt19937 random_{std::random_device{}()};
};
