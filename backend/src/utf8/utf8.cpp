// Decoding, the White_Space property and encoding, over the well-formed sequences of
// sequence_length.
#include "utf8/utf8.hpp"

namespace zelvo::utf8 {

namespace {

// Returned whenever sequence_length finds no well-formed sequence. The replacement value has
// length 1, so a walker skips one byte.
constexpr Decoded invalid{U'\uFFFD', 1, false};

} // namespace

// Well-formedness is decided entirely by sequence_length; this only gathers the value bits of a
// sequence already known to be good.
Decoded decode_at(std::string_view text, std::size_t pos)
{
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) return invalid;
    const auto byte = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(text[pos + i])); };
    // The lead byte keeps 7, 5, 4 or 3 value bits; each continuation byte 6.
    static constexpr char32_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = byte(0) & lead_mask[length];
    // For example, F0 9F 98 80: the lead gives 0. The continuations then give (0x1F << 12) | (0x18
    // << 6) | 0x00 = 0x1F600.
    for (std::size_t i = 1; i < length; ++i)
        c = c << 6 | (byte(i) & 0x3F);
    return {c, length, true};
}

// Twenty-five code points: the fourteen cases plus U+2000..U+200A.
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
        if (!d.valid || !is_white_space(d.code_point)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // White_Space characters take one to three bytes; at most one suffix length can form
        // a well-formed sequence that ends exactly at `end`.
        std::size_t taken = 0;
        // Trying k = 1, 2, 3 finds the one well-formed White_Space sequence, if any, that ends at
        // end. A lone continuation byte fails every k and stops the trim.
        for (std::size_t k = 1; k <= 3 && k <= end - begin; ++k) {
            const Decoded d = decode_at(text, end - k);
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
    // For example, 0xE9 takes the two-byte branch: C3 A9.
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
