// The spectrum of a record: abscissa from its values or from start and
// step, ordinate from its values.
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <vector>

#include "cli/known_fields.h"
#include "cli/tool.h"

namespace {

namespace t = dset::tool;

// Destroys the object on every way out of a test, including the early return of a failed ASSERT.
struct Owned {
  OBJECT *o = obj_create();
  ~Owned() { obj_destroy(o); }
};

TEST(Spectrum, AbscissaFromStartAndStep) {
  Owned obj;
  const float y[] = {1.5f, 2.25f, 0.1f};
  ASSERT_EQ(obj_dupe_put_float_array(obj.o, t::kOrdinateValues, 3, y), 0);
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 1100.0), 0);
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStep, -0.1), 0);
  std::vector<double> xs, ys;
  ASSERT_TRUE(t::SpectrumOf(obj.o, &xs, &ys));
  // Floats are widened, not rounded to the nearest decimal: 1.5 and 2.25 are exact, but 0.1f as a
  // double differs from 0.1, so the expected value takes the same cast.
  EXPECT_EQ(ys, (std::vector<double>{1.5, 2.25, static_cast<double>(0.1f)}));
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_EQ(xs[0], 1100.0);
  // Point i is start + i * step, here 1100 - 0.2. Adding the step repeatedly could round
  // differently and fail this exact comparison.
  EXPECT_EQ(xs[2], 1100.0 + 2 * -0.1);
}

TEST(Spectrum, AbscissaValuesWinOverStartAndStep) {
  Owned obj;
  const float y[] = {5, 6};
  const double x[] = {0.5, 7.25};
  ASSERT_EQ(obj_dupe_put_float_array(obj.o, t::kOrdinateValues, 2, y), 0);
  ASSERT_EQ(obj_dupe_put_double_array(obj.o, t::kAbscissaValues, 2, x), 0);
  // The start must not shift the stored values: the result stays 0.5 and 7.25, not 100.5 and
  // 107.25.
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 100.0), 0);
  std::vector<double> xs, ys;
  ASSERT_TRUE(t::SpectrumOf(obj.o, &xs, &ys));
  EXPECT_EQ(xs, (std::vector<double>{0.5, 7.25}));
}

TEST(Spectrum, AbscissaValuesOfAnotherLengthAreNotUsed) {
  Owned obj;
  const float y[] = {5, 6, 7};
  const double x[] = {0.5, 7.25};
  ASSERT_EQ(obj_dupe_put_float_array(obj.o, t::kOrdinateValues, 3, y), 0);
  ASSERT_EQ(obj_dupe_put_double_array(obj.o, t::kAbscissaValues, 2, x), 0);
  std::vector<double> xs, ys;
  ASSERT_TRUE(t::SpectrumOf(obj.o, &xs, &ys));
  EXPECT_EQ(xs, (std::vector<double>{0, 1, 2})) << "index when neither values nor a scan fit";
}

TEST(Spectrum, NoOrdinateIsNoSpectrum) {
  Owned obj;
  ASSERT_EQ(obj_put_double(obj.o, t::kSpectrumStart, 1.0), 0);
  // Both vectors begin non-empty to show that a failed call clears them, so a caller cannot
  // mistake old points for a result.
  std::vector<double> xs{1}, ys{1};
  EXPECT_FALSE(t::SpectrumOf(obj.o, &xs, &ys));
  EXPECT_TRUE(xs.empty());
  EXPECT_TRUE(ys.empty());
  // A null record is answered with false, like a record without an ordinate.
  EXPECT_FALSE(t::SpectrumOf(nullptr, &xs, &ys));
}

}  // namespace
