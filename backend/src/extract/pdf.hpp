// The PDF road: the text of every page, in page order, from the file's bytes in memory.
#pragma once

#include "extract/text_result.hpp"

#include <string_view>

namespace zelvo {

// The document's text as UTF-8 (each page's text followed by a form feed, in reading order), or
// "解析PDF失败: {}" with the reason when the bytes are no readable PDF or the document is locked.
TextResult pdf_text(std::string_view bytes);

} // namespace zelvo
