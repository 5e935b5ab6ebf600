// The PDF road: the text of every page, in page order, from the file's bytes in memory.
#pragma once

#include "extract/text_result.hpp"

#include <cstddef>
#include <string_view>

namespace zelvo {

// The document's text as UTF-8 (each page's text followed by a form feed, in reading order), or
// "解析PDF失败: {}" with the reason when the bytes are no readable PDF, the document is locked, or
// its text grows past `text_limit` (content streams are compressed: a small file can hold a page
// that shows gigabytes of text). The bound is checked after each page.
TextResult pdf_text(std::string_view bytes, std::size_t text_limit = extracted_text_limit);

} // namespace zelvo
