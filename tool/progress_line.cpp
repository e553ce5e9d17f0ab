/*
 * Keeps a byte count and redraws it on a terminal only. progress_begin keeps fd only when it is a
 * terminal. progress_add counts every byte but draws only after the start delay, and then at most
 * once per redraw interval. draw overwrites the line in place with a carriage return. progress_end
 * blanks the widest text drawn and resets the line, so a later progress_add draws again.
 */
#include "progress_line.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "full_io.h"

namespace {

// Bytes in binary units with one decimal: "512 B", "1.5 KiB", "3.0 GiB".
std::string byte_count(double bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    // Divides until below 1024 or at TiB, the last unit: 1536 bytes gives 1.5 in unit 1, "1.5
    // KiB".
    while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

void draw(ProgressLine *line, double now) {
    const std::string text = progress_text(line->done, line->total, now - line->started);
    // Spaces cover what is left of a longer earlier line.
    std::string drawing = "\r" + text;
    if (text.size() < line->drawn_width) drawing.append(line->drawn_width - text.size(), ' ');
    write_all(line->fd, drawing.data(), drawing.size());
    // Holds the widest text ever drawn, so progress_end blanks every column used.
    line->drawn_width = std::max(line->drawn_width, text.size());
    line->drawn_at = now;
}

}  // namespace

double progress_clock() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ProgressLine progress_begin(int fd, uint64_t total, double now) {
    ProgressLine line;
    line.fd = fd >= 0 && isatty(fd) ? fd : -1;
    line.total = total;
    line.started = now;
    return line;
}

void progress_add(ProgressLine *line, uint64_t bytes, double now) {
    line->done += bytes;
    if (line->fd < 0 || now - line->started < kProgressDelaySeconds) return;
    // A drawn_at below 0 means never drawn, so the first drawing after the delay is not held back.
    if (line->drawn_at >= 0 && now - line->drawn_at < kProgressRedrawSeconds) return;
    draw(line, now);
}

void progress_end(ProgressLine *line) {
    if (line->fd < 0 || line->drawn_at < 0) return;
    std::string clearing = "\r";
    clearing.append(line->drawn_width, ' ');
    clearing += '\r';
    write_all(line->fd, clearing.data(), clearing.size());
    line->drawn_at = -1;
    line->drawn_width = 0;
}

std::string progress_text(uint64_t done, uint64_t total, double seconds) {
    // The last block's padding may take the count a few bytes past the total.
    if (total > 0 && done > total) done = total;
    std::string text = byte_count(static_cast<double>(done));
    if (total > 0) text += " of " + byte_count(static_cast<double>(total));
    // A zero elapsed time leaves the rate out rather than dividing by it; 3 MiB over 2 seconds
    // shows "1.5 MiB/s".
    if (seconds > 0) text += ", " + byte_count(static_cast<double>(done) / seconds) + "/s";
    return text;
}
