// UTF-8 validity of outside text (files, request bytes, database values, environment values):
// the well-formed sequences of the Unicode standard only, so no overlong forms, no surrogates and
// nothing above U+10FFFF. The one place that knows the byte rules; every reader asks here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::utf8 {

// The length of the well-formed sequence that starts at text[i] (i below text.size()), 0 when
// there is none.
inline std::size_t sequence_length(std::string_view text, std::size_t i)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0; // overlong forms
        if (c == 0xED) hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90; // overlong forms
        if (c == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < len) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    return len;
}

inline bool is_valid(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs dominate real documents; skip them eight bytes at a time.
        while (i + 8 <= text.size()) {
            unsigned char any_high = 0;
            for (std::size_t k = 0; k < 8; ++k) any_high |= static_cast<unsigned char>(text[i + k]);
            if (any_high & 0x80) break;
            i += 8;
        }
        if (i >= text.size()) break;
        const std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
inline std::string lossy(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace zelvo::utf8
