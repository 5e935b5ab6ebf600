// UTF-8 decoding after the well-formed byte sequences of the Unicode standard (table 3-7).
#include "text_chunker/utf8.hpp"

namespace zelvo::utf8 {

namespace {

// The result for every ill-formed or cut-off sequence: U+FFFD with length 1, so a walker steps
// past exactly one bad byte and tries again at the next.
constexpr Decoded invalid{U'\uFFFD', 1, false};

// The default bounds are the ordinary continuation range; three- and four-byte leads narrow only
// their second byte's range.
bool is_continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return b >= low && b <= high;
}

} // namespace

// Checks the lead byte's range, then that enough bytes remain and that each continuation byte lies
// in its allowed range, and only then assembles the value; byte(0) is read unchecked, so pos must
// be inside the text.
Decoded decode_at(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    // Checked before any continuation byte is read, so a sequence cut off by the end of the view
    // comes back invalid instead of reading past it.
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    // C0 and C1 are left out because they could only encode values below 0x80. For example, C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !is_continuation(byte(1))) return invalid;
        return {char32_t(b0 & 0x1F) << 6 | char32_t(byte(1) & 0x3F), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // E0 excludes overlong forms, ED excludes the surrogates.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        // For example, E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC.
        if (left < 3 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2))) return invalid;
        return {char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | char32_t(byte(2) & 0x3F), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // F0 excludes overlong forms, F4 everything above U+10FFFF.
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2)) || !is_continuation(byte(3)))
            return invalid;
        return {char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                    char32_t(byte(3) & 0x3F),
                4, true};
    }
    // A lone continuation byte (80..BF) or F5..FF starts no sequence.
    return invalid;
}

bool is_valid(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs dominate real documents; skip them eight bytes at a time.
        while (pos + 8 <= text.size()) {
            unsigned char any_high = 0;
            for (std::size_t i = 0; i < 8; ++i)
                any_high |= static_cast<unsigned char>(text[pos + i]);
            // Any byte with its top bit set ends the skip without consuming that block, so
            // decoding resumes at the block's first byte and no non-ASCII byte goes unchecked.
            if (any_high & 0x80) break;
            pos += 8;
        }
        // Reached when the whole rest was ASCII blocks.
        if (pos >= text.size()) break;
        const Decoded d = decode_at(text, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

// Twenty-five code points: the fourteen listed cases plus the eleven of U+2000..U+200A.
bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        // An ill-formed byte decodes as U+FFFD, which is not White_Space, so it ends the leading
        // trim.
        if (!d.valid || !is_white_space(d.code_point)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // White_Space characters take one to three bytes; at most one suffix length can form
        // a well-formed sequence that ends exactly at `end`.
        std::size_t taken = 0;
        // k stays within end - begin, so the backward scan never reaches into the part already
        // trimmed from the front. For example, a tail E3 80 80 (U+3000) fails at k = 1 and k = 2
        // and matches at k = 3.
        for (std::size_t k = 1; k <= 3 && k <= end - begin; ++k) {
            const Decoded d = decode_at(text, end - k);
            // Requiring d.length == k keeps a longer sequence that starts at end - k but runs past
            // end from matching.
            if (d.valid && d.length == k && is_white_space(d.code_point)) {
                taken = k;
                break;
            }
        }
        if (taken == 0) break;
        end -= taken;
    }
    return text.substr(begin, end - begin);
}

void append(std::string& out, char32_t c)
{
    // The branch follows the value's size alone. For example, 0x20AC is below 0x10000 and comes
    // out as E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace zelvo::utf8
