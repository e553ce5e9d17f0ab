// The alphabet shuffle: its closed formula, its in-place rotations and the
// characters keys never hold.
#include "Common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

namespace {

using Matrix = std::array<char, 64>;

// Each of the 64 cells holds its own index, so after a shuffle a cell shows which source position
// it came from.
Matrix counting_matrix() {
    Matrix m;
    for (int p = 0; p < 64; ++p) m[p] = static_cast<char>(p);
    return m;
}

// The shuffled position 8r + k takes the source position below.
int shuffled_from(int r, int k) {
    // For example, r = 1 and k = 2 give 8 * ((1 + 4) % 8) + (3 % 8) = 40 + 3 = 43.
    return 8 * ((r + 2 * k) % 8) + (r + k) % 8;
}

TEST(RandAes, FollowsThePermutationFormulaAndKeepsItsSource) {
    const Matrix source = counting_matrix();
    Matrix copy = source;
    // RandAes must leave its input unchanged, return a permutation of it (sorting gives the source
    // back), and return the same pointer on a later call.
    const char *shuffled = RandAes(copy.data());
    EXPECT_EQ(copy, source);
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(shuffled[8 * r + k], shuffled_from(r, k)) << "row " << r << " column " << k;
    std::string values(shuffled, 64);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, std::string(source.data(), 64));
    EXPECT_EQ(RandAes(copy.data()), shuffled);
}

TEST(RandAesArray, ShufflesTheKeyAlphabet) {
    const char alphabet[] = "#YC13T79eKxacE2dfh0ikWlmnoq5r4stuvwyzA6BDFGHIjJLMNVOPpbQRgSU8XZ*";
    // RandAesArray applies the same permutation to the 64-character key alphabet, which starts
    // with '#' and ends with '*'.
    const char *shuffled = RandAesArray();
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) EXPECT_EQ(shuffled[8 * r + k], alphabet[shuffled_from(r, k)]);
    EXPECT_EQ(shuffled, RandAesArray());
}

// Size 1 has nothing to rotate; sizes of 0 or less are outside the range and
// must touch nothing.
TEST(Rotations, OfSizeOneOrLessChangeNothing) {
    // Every size from 1 down to INT_MIN must leave all 64 cells as they were, in both rotations.
    for (int n : {1, 0, -1, -8, INT_MIN}) {
        SCOPED_TRACE(n);
        const Matrix start = counting_matrix();
        Matrix rows = start, columns = start;
        ShiftRows(rows.data(), n);
        ShiftColumn(columns.data(), n);
        EXPECT_EQ(rows, start);
        EXPECT_EQ(columns, start);
    }
}

// ShiftRows rotates row r of the leading n-by-n square left by r, and ShiftColumn rotates column k
// up by k. With n = 3, row 1 becomes cells 4, 5, 3. Row 0, column 0 and every cell past n * n stay
// put.
TEST(Rotations, KeepRowZeroAndColumnZeroForEverySize) {
    for (int n = 2; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const Matrix start = counting_matrix();
        Matrix rows = start, columns = start;
        ShiftRows(rows.data(), n);
        ShiftColumn(columns.data(), n);
        for (int r = 0; r < n; ++r)
            for (int k = 0; k < n; ++k) {
                EXPECT_EQ(rows[r * n + k], start[r * n + (k + r) % n]);
                EXPECT_EQ(columns[r * n + k], start[((r + k) % n) * n + k]);
            }
        for (int p = n * n; p < 64; ++p) EXPECT_EQ(rows[p], start[p]);
        for (int p = n * n; p < 64; ++p) EXPECT_EQ(columns[p], start[p]);
    }
}

// Grouping always reads the source as rows 8 wide and writes destination[8 * row + column] =
// source[8 * column + row] only where both indices are below n. The '.' fill shows that nothing
// else is written.
TEST(Grouping, TransposesOnlyTheLeadingSquareOfEightWideRows) {
    const Matrix source = counting_matrix();
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        Matrix destination;
        destination.fill('.');
        Grouping(source.data(), destination.data(), n);
        for (int row = 0; row < 8; ++row)
            for (int column = 0; column < 8; ++column) {
                const char expected = row < n && column < n ? source[8 * column + row] : '.';
                EXPECT_EQ(destination[8 * row + column], expected);
            }
    }
}

TEST(IsIgnoreChar, OnlyHashAndStar) {
    // Every char value from -128 to 127 is tried; only '#' and '*' give 1.
    for (int c = -128; c < 128; ++c)
        EXPECT_EQ(IsIgnoreChar(static_cast<char>(c)), c == '#' || c == '*' ? 1 : 0) << c;
}

}  // namespace
