// UTF-8 helpers shared by the text chunker and the text extractors: decoding one scalar value and
// the Unicode White_Space property used for trimming (validity itself lives in utf8/utf8.hpp).
//
// Ill-formed input never fails here: a byte that does not start a well-formed sequence decodes
// as one replacement character of length 1, so callers can still walk and slice the bytes.
#pragma once

#include "utf8/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::utf8 {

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

} // namespace zelvo::utf8
