/*
 * Tests DrawGlyph, the 16 × 16 picture of a frame and a moving band of bars, together with the
 * functions that choose its colour and its next step. Picture turns an image into rows of
 * characters so a whole layout can be compared at a glance, and ColouredColumns reduces an image
 * to the coloured columns of row 8, which both frame and bars cross. The cases fix how the band
 * follows the step, wraps past column 16 to column 1, and drops columns that fall outside the
 * image.
 */
#include "ui/glyph.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/driver_state.h"

namespace rodirazid {
namespace {

// The image as text: '#' for a pixel of `colour`, '.' for white, '?' for anything else.
std::vector<std::string> Picture(const QImage& image, QColor colour) {
  std::vector<std::string> rows;
  for (int y = 0; y < image.height(); ++y) {
    std::string row;
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Any third colour shows as '?', so a picture of only '#' and '.' proves the glyph is drawn
      // in exactly two colours.
      row += c == colour ? '#' : c == QColor(Qt::white) ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

const QColor kRed(255, 0, 0);

TEST(Glyph, FrameAndBarsAtStepZero) {
  const QImage image = DrawGlyph(kRed, 0);
  ASSERT_EQ(image.size(), QSize(16, 16));
  // The frame fills rows 2–3 and 13–14 and runs down columns 0, 14 and 15; at step 0 the bars fill
  // columns 0 to 4 in rows 5 to 11.
  EXPECT_EQ(Picture(image, kRed), (std::vector<std::string>{
                                      "................",
                                      "................",
                                      "################",
                                      "################",
                                      "#.............##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#####.........##",
                                      "#.............##",
                                      "################",
                                      "################",
                                      "................",
                                  }));
}

TEST(Glyph, BandWrapsToTheLeftPastColumnSixteen) {
  // Step 13: columns 13, 14, 15, 16 (off the image) and 1.
  EXPECT_EQ(Picture(DrawGlyph(kRed, 13), kRed), (std::vector<std::string>{
                                                    "................",
                                                    "................",
                                                    "################",
                                                    "################",
                                                    "#.............##",
                                                    "##...........###",
                                                    "##...........###",
                                                    "##...........###",
                                                    "##...........###",
                                                    "##...........###",
                                                    "##...........###",
                                                    "##...........###",
                                                    "#.............##",
                                                    "################",
                                                    "################",
                                                    "................",
                                                }));
}

// The columns of row 8 that are coloured: the frame's 0, 14, 15 and the bars.
std::set<int> ColouredColumns(const QImage& image, QColor colour) {
  std::set<int> columns;
  for (int x = 0; x < 16; ++x) {
    if (image.pixelColor(x, 8) == colour) columns.insert(x);
  }
  return columns;
}

TEST(Glyph, BarColumnsForEveryStep) {
  struct Case {
    int step;
    std::set<int> bars;  // 16 lies outside the picture and is left out
  };
  // The band covers step to step + 4, and columns past 16 wrap by subtracting 16: step 12 gives 12
  // to 16 with 16 unseen, step 14 gives 14, 15, 16, 1, 2.
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4}},     {1, {1, 2, 3, 4, 5}},   {5, {5, 6, 7, 8, 9}},
      {9, {9, 10, 11, 12, 13}}, {12, {12, 13, 14, 15}}, {13, {13, 14, 15, 1}},
      {14, {14, 15, 1, 2}},     {15, {15, 1, 2, 3}},    {16, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::set<int> expected = c.bars;
    // Frame columns 0, 14 and 15 cross row 8 at every step, so they join each expectation; a bar
    // there cannot be told apart from the frame.
    expected.insert({0, 14, 15});
    EXPECT_EQ(ColouredColumns(DrawGlyph(kRed, c.step), kRed), expected) << "step " << c.step;
    // The bars run from row 5 to row 11, no further: rows 4 and 12 show only the frame.
    const QImage image = DrawGlyph(kRed, c.step);
    // Columns 1 to 13 are the inside of the frame, white in rows 4 and 12 whatever the step.
    for (int x = 1; x < 14; ++x) {
      EXPECT_EQ(image.pixelColor(x, 4), QColor(Qt::white)) << "step " << c.step << " x " << x;
      EXPECT_EQ(image.pixelColor(x, 12), QColor(Qt::white)) << "step " << c.step << " x " << x;
    }
  }
}

TEST(Glyph, ServerStepWrapsToZeroAndActivityStepToOne) {
  // NextServerStep(16) gives 0, so the picture equals step 0's.
  EXPECT_EQ(DrawGlyph(kRed, NextServerStep(16)), DrawGlyph(kRed, 0));
  // NextActivityStep(16) gives 1: band 1 to 5 plus the frame, where step 0 would lack column 5 in
  // this set.
  EXPECT_EQ(ColouredColumns(DrawGlyph(kRed, NextActivityStep(16)), kRed),
            (std::set<int>{0, 1, 2, 3, 4, 5, 14, 15}));
}

TEST(Glyph, OutOfRangeStepsDrawOnlyWhatFallsOnTheImage) {
  // Step -3 covers -3 to 1; negative columns are not wrapped, so only 0 and 1 fall on the image.
  EXPECT_EQ(ColouredColumns(DrawGlyph(kRed, -3), kRed), (std::set<int>{0, 1, 14, 15}));
  // Step 1000 covers 1000 to 1004, none of which lands on the image, leaving only the frame.
  EXPECT_EQ(ColouredColumns(DrawGlyph(kRed, 1000), kRed), (std::set<int>{0, 14, 15}));
}

TEST(Glyph, Colours) {
  const QColor green(0, 128, 0), silver(192, 192, 192), grey(128, 128, 128);
  EXPECT_EQ(CsmGlyphColor(kCsmLinkRestored), green);
  EXPECT_EQ(CsmGlyphColor(kCsmLinkUnknown), silver);
  EXPECT_EQ(CsmGlyphColor(kCsmLinkOpened), grey);
  EXPECT_EQ(CsmGlyphColor(kCsmLinkBroken), kRed);
  // A suspended session shares silver with an unknown one.
  EXPECT_EQ(CsmGlyphColor(kCsmLinkSuspended), silver);
  // The station glyph follows the station, whatever the CSM does.
  EXPECT_EQ(StationGlyphColor(StationPortState::kOpen, false), green);
  // An open but silent station is red, like one being retried.
  EXPECT_EQ(StationGlyphColor(StationPortState::kOpen, true), kRed);
  EXPECT_EQ(StationGlyphColor(StationPortState::kRetrying, false), kRed);
  EXPECT_EQ(StationGlyphColor(StationPortState::kClosed, false), silver);
  EXPECT_EQ(ServerGlyphColor(true), green);
  EXPECT_EQ(ServerGlyphColor(false), kRed);

  // Frame and bars take the colour alike.
  const QImage image = DrawGlyph(grey, 7);
  // Pixel (0, 2) is the top frame, (7, 5) the first bar column and row at step 7, and (11, 11) its
  // last bar column and row.
  EXPECT_EQ(image.pixelColor(0, 2), grey);
  EXPECT_EQ(image.pixelColor(7, 5), grey);
  EXPECT_EQ(image.pixelColor(11, 11), grey);
}

}  // namespace
}  // namespace rodirazid
