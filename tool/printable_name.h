// File names as they appear in messages: a name may hold any byte but "/" and
// zero, a line feed included, and must still leave every message one line.
#ifndef CFGCRYPT_PRINTABLE_NAME_H
#define CFGCRYPT_PRINTABLE_NAME_H

#include <cstdio>
#include <string>

// name in single quotes, its control bytes, quote and backslash escaped as in
// C ("\n", "\t", "\r", "\'", "\\", else "\x1b"); other bytes are kept as they
// are. Never returns a line feed.
inline std::string printable_name(const std::string &name) {
    std::string text = "'";
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\'' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "'";
}

#endif
