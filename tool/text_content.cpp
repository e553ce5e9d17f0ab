#include "text_content.h"

namespace {

bool is_text_ascii(uint8_t byte) {
    return (byte >= 0x20 && byte < 0x7f) || (byte >= '\t' && byte <= '\r');
}

// The count of continuation bytes a UTF-8 lead byte announces; -1 for a byte
// that starts no sequence (a continuation byte, an overlong lead C0 or C1, or
// a lead beyond U+10FFFF).
int continuations_after(uint8_t lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 1;
    if (lead >= 0xe0 && lead <= 0xef) return 2;
    if (lead >= 0xf0 && lead <= 0xf4) return 3;
    return -1;
}

}  // namespace

void text_scan(TextScan *scan, const uint8_t *data, size_t size) {
    for (size_t at = 0; scan->text && at < size; ++at) {
        const uint8_t byte = data[at];
        if (scan->continuation_bytes > 0) {
            scan->text = (byte & 0xc0) == 0x80;
            --scan->continuation_bytes;
        } else if (byte < 0x80) {
            scan->text = is_text_ascii(byte);
        } else {
            scan->continuation_bytes = continuations_after(byte);
            scan->text = scan->continuation_bytes > 0;
        }
    }
}

bool text_scan_ended_as_text(const TextScan &scan) {
    return scan.text && scan.continuation_bytes == 0;
}
