// The Word-document road: the main XML part of a DOCX file, taken from its ZIP archive in
// memory, and the tag scan that turns it into text.
#pragma once

#include "extract/text_result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo {

// A deflate, bzip2 or Zstandard entry can expand a few kilobytes of upload into gigabytes. The
// main XML part is inflated and scanned piece by piece, never held whole, and refused past this
// size: a real document.xml of an upload that fits the body limit stays far below it (measured
// here on DOCX files written by LibreOffice: 3 to 36 bytes of XML per byte of the file, the most
// for tables and for many short paragraphs, so at most about 76 MB for a 2 MiB file). Its text is
// bounded apart, by extracted_text_limit.
inline constexpr std::size_t document_xml_limit = 256u << 20;

// The text of the DOCX file held in `bytes`, trimmed of White_Space, or one of the extraction
// error texts ("解析DOCX失败: {}", "DOCX文件中未找到document.xml", "读取XML失败: {}"; a
// document.xml or a text past its limit cannot be read).
TextResult docx_text(std::string_view bytes, std::size_t xml_limit = document_xml_limit,
                     std::size_t text_limit = extracted_text_limit);

// The tag scan of word/document.xml, untrimmed. It knows only "<" and ">": the start tags
// whose names begin with "w:t" or "w:p" turn capture on, end tags beginning with "/w:t" turn it
// off, those beginning with "/w:p" end a line and turn it off; every other tag leaves it as it
// was. Entity references are copied as they stand.
std::string scan_document_xml(std::string_view xml);

// The same scan over the XML in pieces, as they are inflated: a tag may span pieces.
class DocumentXmlScan {
public:
    void feed(std::string_view piece);
    // The end of the XML: a tag left open is tested as it stands.
    void finish();
    std::string& text() { return out_; }

private:
    std::string out_;
    bool capture_ = false;
    bool in_tag_ = false;
    bool before_tag_ = false; // capture as it was at the tag's "<"
    char head_[4] = {};       // the tag's first bytes, all its tests need
    std::size_t tag_length_ = 0;
};

} // namespace zelvo
