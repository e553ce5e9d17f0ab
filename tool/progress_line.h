// One self-updating line on a terminal for work that takes a while: bytes
// done, the total when known and the rate, redrawn in place with a carriage
// return a few times a second and cleared when the work is done. It shows only
// on a terminal, so pipes and logs never see it.
#ifndef CFGCRYPT_PROGRESS_LINE_H
#define CFGCRYPT_PROGRESS_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Nothing is drawn before the work has taken this long, nor more often.
inline constexpr double kProgressDelaySeconds = 1.0;
inline constexpr double kProgressRedrawSeconds = 0.25;

struct ProgressLine {
    int fd = -1;             // the terminal drawn on; -1: nothing is ever drawn
    uint64_t total = 0;      // bytes the work will take, 0 when unknown
    uint64_t done = 0;       // bytes done so far
    double started = 0;      // progress_clock() when the work began
    double drawn_at = -1;    // when the line was last drawn, below 0 before that
    size_t drawn_width = 0;  // characters of the line now on the terminal
};

// Seconds on a monotonic clock.
double progress_clock();

// Starts a line on fd for work of total bytes (0: unknown) begun at now. The
// line stays off (fd -1) unless fd is a terminal.
ProgressLine progress_begin(int fd, uint64_t total, double now);

// Counts bytes more as done at now and redraws the line when the work has run
// for kProgressDelaySeconds and the last drawing is kProgressRedrawSeconds old.
// Writes only to the line's fd, and ignores failures to write there.
void progress_add(ProgressLine *line, uint64_t bytes, double now);

// Clears the line from the terminal when it was drawn; the cursor ends at the
// start of the now empty line. Nothing is written when it never was.
void progress_end(ProgressLine *line);

// The line's text for done of total bytes (0: unknown) after seconds: "1.5 MiB
// of 3.0 GiB, 12.0 MiB/s", or "1.5 MiB, 12.0 MiB/s" without a total; done is
// shown as at most total.
std::string progress_text(uint64_t done, uint64_t total, double seconds);

#endif
