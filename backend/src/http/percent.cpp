// Percent-decoding; see percent.hpp.
#include "http/percent.hpp"

namespace zelvo::http {

namespace {

// 0 to 15 for a hex digit of either case ('B' gives 11), else -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape becomes its byte only if both digits are hex and `decodes` accepts the byte; otherwise
// '%' is copied and the two characters after it are read as ordinary text.
template <class Decodes> std::string decode(std::string_view text, bool plus_is_space, Decodes decodes)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0 && decodes(static_cast<char>(hi * 16 + lo))) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // Decoded bytes never reach this line, so "%2B" stays '+' even with plus_is_space.
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_is_space)
{
    return decode(text, plus_is_space, [](char) { return true; });
}

std::string percent_decode_only(std::string_view text, std::string_view only)
{
    return decode(text, false, [only](char byte) { return only.find(byte) != std::string_view::npos; });
}

} // namespace zelvo::http
