// Percent-decoding, the one reader of "%XX" escapes: query strings, path parameters and the
// escaped names of multipart parts.
//
// "%" followed by two hex digits (either case) stands for that byte; a "%" that starts no such
// pair is the text's own and stays. Nothing here checks the bytes that come out: each caller
// applies its own rule (UTF-8, say) to the decoded text.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::http {

// Every escape decoded; with plus_is_space, "+" becomes a blank as form-encoded text has it.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Only the escapes of the bytes in `only` decoded; every other escape stays as written.
std::string percent_decode_only(std::string_view text, std::string_view only);

} // namespace zelvo::http
