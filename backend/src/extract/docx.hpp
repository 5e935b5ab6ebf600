// The Word-document road: the main XML part of a DOCX file, taken from its ZIP archive in
// memory, and the tag scan that turns it into text.
#pragma once

#include "extract/text_result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo {

// A deflate, bzip2 or Zstandard entry can expand a few kilobytes of upload into gigabytes; the
// main XML part is refused beyond this size. A real document.xml of an upload that fits the
// body limit stays far below it.
inline constexpr std::size_t document_xml_limit = 256u << 20;

// The text of the DOCX file held in `bytes`, trimmed of White_Space, or one of the extraction
// error texts ("解析DOCX失败: {}", "DOCX文件中未找到document.xml", "读取XML失败: {}").
TextResult docx_text(std::string_view bytes, std::size_t xml_limit = document_xml_limit);

// The tag scan of word/document.xml, untrimmed. It knows only "<" and ">": the start tags
// whose names begin with "w:t" or "w:p" turn capture on, end tags beginning with "/w:t" turn it
// off, those beginning with "/w:p" end a line and turn it off; every other tag leaves it as it
// was. Entity references are copied as they stand.
std::string scan_document_xml(std::string_view xml);

} // namespace zelvo
