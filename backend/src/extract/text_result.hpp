// The result of every extraction step: a text, or an error text. Both sides are strings, so
// they are always built through these two helpers rather than by conversion.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace zelvo {

// The most text one document may yield. An upload is at most 2 MiB, and a real document's text
// stays well within eight times that: measured here on DOCX files written by LibreOffice, the
// text is 1.2 to 3.1 bytes per byte of the file for prose, styled prose, tables and Chinese, and
// 7.6 for a log-like text of short repetitive lines (16 MB for a 2 MiB file); the text of a PDF
// is at most about its file's size. Past this bound a document is an expansion bomb (compressed
// text that inflates by hundreds of times), refused before its text is held whole.
inline constexpr std::size_t extracted_text_limit = 32u << 20;

using TextResult = boost::system::result<std::string, std::string>;

inline TextResult text_value(std::string text)
{
    return TextResult(boost::system::in_place_value, std::move(text));
}

inline TextResult text_error(std::string message)
{
    return TextResult(boost::system::in_place_error, std::move(message));
}

} // namespace zelvo
