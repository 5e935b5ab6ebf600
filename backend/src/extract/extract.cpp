/*
 * Chooses a reader by the lower-cased extension of the client's file name: text formats are read
 * as UTF-8, DOCX and PDF as bytes passed to their extractors, and each read failure gets its
 * format's prefix.
 */
#include "extract/extract.hpp"

#include "extract/docx.hpp"
#include "extract/file_name.hpp"
#include "extract/pdf.hpp"
#include "extract/read_file.hpp"

#include <string>

namespace zelvo {

TextResult extract_text(const std::filesystem::path& stored_file, std::string_view file_name)
{
    const std::string key = format_key(file_name);
    if (key == "md" || key == "json" || key == "txt" || key == "csv") {
        auto text = read_file_utf8(stored_file);
        if (!text) return text_error("读取文本文件失败: " + text.error());
        return text;
    }
    if (key == "docx") {
        auto bytes = read_file_bytes(stored_file);
        if (!bytes) return text_error("读取DOCX失败: " + bytes.error());
        return docx_text(*bytes);
    }
    if (key == "pdf") {
        auto bytes = read_file_bytes(stored_file);
        if (!bytes) return text_error("读取PDF失败: " + bytes.error());
        return pdf_text(*bytes);
    }
    // A name without an extension gives an empty key, so this text ends right after the colon and
    // space.
    return text_error("不支持的文件格式: " + key);
}

} // namespace zelvo
