// The extension of a client's file name, which chooses how an upload is read and the suffix
// under which it is stored.
//
// The last component of the name that is neither empty nor "." counts, components being
// separated by "/" or "\". It has no extension when it holds no ".", when its only "." is its
// first character, or when it is ".."; otherwise the extension is everything after its last "."
// (possibly empty, for a name that ends in a dot).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

std::optional<std::string_view> file_extension(std::string_view file_name);

// The extension with the Unicode lower-case mapping applied; empty when there is none.
std::string format_key(std::string_view file_name);

// The Unicode lower-case mapping of a UTF-8 text (full mapping, final sigma included). Bytes
// that are not well-formed UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view text);

} // namespace zelvo
