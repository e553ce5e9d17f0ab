// What counts as text: the bytes of a configuration file as an editor writes
// it. Printable ASCII, tab, line feed, vertical tab, form feed and carriage
// return, and well-formed UTF-8 sequences; no other control byte, no DEL. A
// block of ciphertext or of wrongly decrypted data reads as text with a chance
// of about one in a million, so the tool takes a file that decrypts to text for
// an encrypted copy, and the folder check takes a copy that reads as text for
// one that was never encrypted.
#ifndef CFGCRYPT_TEXT_CONTENT_H
#define CFGCRYPT_TEXT_CONTENT_H

#include <cstddef>
#include <cstdint>

struct TextScan {
    bool text = true;
    int continuation_bytes = 0;  // still due for the UTF-8 sequence under way
};

// Feeds the next size bytes of a content to scan.
void text_scan(TextScan *scan, const uint8_t *data, size_t size);

// True when everything fed to scan was text and ended no sequence halfway.
bool text_scan_ended_as_text(const TextScan &scan);

#endif
