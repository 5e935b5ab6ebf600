#include "extract/docx.hpp"

#include "extract/read_file.hpp"
#include "utf8/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>

namespace zelvo {

namespace {

constexpr const char* no_document_text = "DOCX文件中未找到document.xml";

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error(archive* a)
{
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

bool starts_with(std::string_view tag, std::string_view prefix)
{
    return tag.size() >= prefix.size() && std::memcmp(tag.data(), prefix.data(), prefix.size()) == 0;
}

// The capture flag after a tag, given the flag before it.
bool capture_after_tag(std::string_view tag, bool capture, std::string& out)
{
    if (tag.size() < 3) return capture;
    if (starts_with(tag, "w:t") || starts_with(tag, "w:p")) return true;
    if (tag.size() == 3) return capture;
    if (starts_with(tag, "/w:t")) return false;
    if (starts_with(tag, "/w:p")) {
        out.push_back('\n');
        return false;
    }
    return capture;
}

// libarchive refuses an archive without entries as unrecognised; it is a readable archive that
// simply lacks the entry. Its end record (22 bytes plus a comment of up to 65,535) says so.
bool is_empty_zip(std::string_view bytes)
{
    constexpr std::size_t record = 22;
    if (bytes.size() < record) return false;
    const std::size_t lowest = bytes.size() > record + 65535 ? bytes.size() - record - 65535 : 0;
    for (std::size_t at = bytes.size() - record + 1; at-- > lowest;) {
        if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
        const auto u16 = [&](std::size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i + 1])) << 8;
        };
        // No entries, and the comment reaches exactly to the end.
        return u16(10) == 0 && at + record + u16(20) == bytes.size();
    }
    return false;
}

TextResult read_entry(archive* a, std::size_t xml_limit)
{
    std::string xml;
    char buffer[65536];
    for (bool first = true;; first = false) {
        const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        // libarchive opens an entry on its first read. ARCHIVE_FAILED there, before any byte, is
        // its refusal of this one entry (encrypted, or a compression method it cannot decode):
        // the entry cannot be opened, which is not a failure while reading it.
        if (first && got == ARCHIVE_FAILED) return text_error(no_document_text);
        if (got < 0) return text_error("读取XML失败: " + archive_error(a));
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > xml_limit - xml.size())
            return text_error("读取XML失败: document.xml is larger than " + std::to_string(xml_limit) + " bytes");
        xml.append(buffer, static_cast<std::size_t>(got));
    }
    if (!utf8::is_valid(xml)) return text_error(std::string("读取XML失败: ") + invalid_utf8_text);
    return text_value(std::move(xml));
}

} // namespace

std::string scan_document_xml(std::string_view xml)
{
    // Bytewise is the same walk as character by character: "<" and ">" never occur inside a
    // multi-byte UTF-8 sequence, and other characters are only copied.
    std::string out;
    bool capture = false;
    std::size_t pos = 0;
    while (pos < xml.size()) {
        if (xml[pos] != '<') {
            if (capture) {
                const std::size_t lt = xml.find('<', pos);
                const std::size_t stop = lt == std::string_view::npos ? xml.size() : lt;
                out.append(xml.substr(pos, stop - pos));
                pos = stop;
                continue;
            }
            pos = xml.find('<', pos);
            if (pos == std::string_view::npos) break;
        }
        const std::size_t gt = xml.find('>', pos + 1);
        const std::size_t tag_end = gt == std::string_view::npos ? xml.size() : gt;
        capture = capture_after_tag(xml.substr(pos + 1, tag_end - pos - 1), capture, out);
        if (gt == std::string_view::npos) break;
        pos = gt + 1;
    }
    return out;
}

TextResult docx_text(std::string_view bytes, std::size_t xml_limit)
{
    ArchivePtr a(archive_read_new());
    if (!a) return text_error("解析DOCX失败: out of memory");
    // Only the central directory names the entries reliably (the streaming form cannot even
    // size entries written with data descriptors), so the archive is read as a seekable one.
    archive_read_support_format_zip_seekable(a.get());
    // An empty buffer is no archive at all; libarchive would take it for an empty one.
    if (bytes.empty()) return text_error("解析DOCX失败: empty file");
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        if (is_empty_zip(bytes)) return text_error(no_document_text);
        return text_error("解析DOCX失败: " + archive_error(a.get()));
    }
    archive_entry* entry = nullptr;
    for (bool first = true;; first = false) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) return text_error(no_document_text);
        if (status < ARCHIVE_WARN) {
            // The first header is where the archive's directory is read: failing there means the
            // bytes are no readable archive; later it means an entry cannot be opened.
            if (first) return text_error("解析DOCX失败: " + archive_error(a.get()));
            return text_error(no_document_text);
        }
        const char* name = archive_entry_pathname(entry);
        if (name != nullptr && std::strcmp(name, "word/document.xml") == 0) break;
    }
    auto xml = read_entry(a.get(), xml_limit);
    if (!xml) return xml;
    return text_value(std::string(utf8::trim_white_space(scan_document_xml(*xml))));
}

} // namespace zelvo
