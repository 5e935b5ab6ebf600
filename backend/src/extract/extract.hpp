// Text extraction: turns one stored upload into plain text for the chunker.
//
// The format is chosen by the lower-cased extension of the file name that the client sent (the
// stored path is only read): md, json, txt and csv are read as UTF-8 text exactly as stored,
// docx by a tag scan of word/document.xml, pdf through the PDF text extractor. Every failure is
// an error text in Chinese that reaches the user unchanged. The call blocks; it keeps no state
// and may run on any number of threads at once.
#pragma once

#include "extract/text_result.hpp"

#include <filesystem>
#include <string_view>

namespace zelvo {

// The text of the stored file, or one of the error texts "读取文本文件失败: {}",
// "读取DOCX失败: {}", "解析DOCX失败: {}", "DOCX文件中未找到document.xml", "读取XML失败: {}",
// "读取PDF失败: {}", "解析PDF失败: {}", "不支持的文件格式: {}".
TextResult extract_text(const std::filesystem::path& stored_file, std::string_view file_name);

} // namespace zelvo
