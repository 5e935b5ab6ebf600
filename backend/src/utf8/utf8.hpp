// UTF-8, the one place that knows its byte rules; every reader and walker of text asks here.
//
// Validity of outside text (files, request bytes, database values, environment values): the
// well-formed sequences of the Unicode standard only, so no overlong forms, no surrogates and
// nothing above U+10FFFF. Decoding and trimming, for the text chunker, the extractors and the
// chat stream, never fail: a byte that does not start a well-formed sequence decodes as one
// replacement character of length 1, so callers can still walk and slice the bytes.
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
            for (std::size_t k = 0; k < 8; ++k)
                any_high |= static_cast<unsigned char>(text[i + k]);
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

struct Decoded {
    char32_t code_point; // U+FFFD when the sequence is ill-formed
    std::size_t length;  // bytes taken, at least 1
    bool valid;
};

// Decodes the sequence that starts at text[pos]; pos must be below text.size().
Decoded decode_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

void append(std::string& out, char32_t c);

// The text with its ASCII capitals A to Z made small; every other byte, of a multi-byte sequence
// too, stays as it is. For the names of protocols, which compare without case only over ASCII.
inline std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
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
