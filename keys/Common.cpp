// The key alphabet and the shuffle that turns it into the drawing alphabet.
#include "Common.h"

#include <cstring>
#include <vector>

namespace {

// Each letter and digit once, with the two characters keys never hold at the
// ends.
const char szAESArray[64] = {'#', 'Y', 'C', '1', '3', 'T', '7', '9', 'e', 'K', 'x', 'a', 'c',
                             'E', '2', 'd', 'f', 'h', '0', 'i', 'k', 'W', 'l', 'm', 'n', 'o',
                             'q', '5', 'r', '4', 's', 't', 'u', 'v', 'w', 'y', 'z', 'A', '6',
                             'B', 'D', 'F', 'G', 'H', 'I', 'j', 'J', 'L', 'M', 'N', 'V', 'O',
                             'P', 'p', 'b', 'Q', 'R', 'g', 'S', 'U', '8', 'X', 'Z', '*'};

// Static storage, so the pointer RandAes returns stays valid after the call; with n of 8 the three
// steps that fill it write all 64 bytes, so nothing from an earlier call survives.
char s_szAes[64];

}  // namespace

const char *RandAesArray() {
    return RandAes(szAESArray);
}

const char *RandAes(const char source[64]) {
    // Transpose first, then rotate rows, then columns; after this step position 8r + k holds
    // source position 8k + r, e.g. position 1 holds source 8.
    Grouping(source, s_szAes, 8);
    ShiftRows(s_szAes, 8);
    ShiftColumn(s_szAes, 8);
    return s_szAes;
}

void Grouping(const char source[64], char destination[64], int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) destination[8 * j + i] = source[8 * i + j];
}

void ShiftRows(char *matrix, int n) {
    if (n <= 0) return;
    std::vector<char> line(n);
    for (int r = 1; r < n; ++r) {
        char *row = matrix + r * n;
        // For r = 1 and n = 8, k = 7 reads row[0], so the old first byte moves to the end: a left
        // rotation by one.
        for (int k = 0; k < n; ++k) line[k] = row[(k + r) % n];
        std::memcpy(row, line.data(), n);
    }
}

void ShiftColumn(char *matrix, int n) {
    if (n <= 0) return;
    std::vector<char> line(n);
    for (int k = 1; k < n; ++k) {
        // For k = 2, new row 0 reads old row 2 and new row 7 reads old row 1, all within column 2.
        for (int r = 0; r < n; ++r) line[r] = matrix[((r + k) % n) * n + k];
        for (int r = 0; r < n; ++r) matrix[r * n + k] = line[r];
    }
}

int IsIgnoreChar(char c) {
    return c == '#' || c == '*' ? 1 : 0;
}
