#include "extract/docx.hpp"

#include "extract/read_file.hpp"
#include "utf8/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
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

// The capture flag after a tag, given the flag before it; `head` holds the tag's first bytes
// (up to 4) and `length` its whole length.
bool capture_after_tag(std::string_view head, std::size_t length, bool capture, std::string& out)
{
    if (length < 3) return capture;
    if (starts_with(head, "w:t") || starts_with(head, "w:p")) return true;
    if (length == 3) return capture;
    if (starts_with(head, "/w:t")) return false;
    if (starts_with(head, "/w:p")) {
        out.push_back('\n');
        return false;
    }
    return capture;
}

// Where a piece can be cut for the UTF-8 check: before a multi-byte sequence that the piece
// does not hold whole, so the check of each part sees whole sequences only.
std::size_t whole_sequences(std::string_view bytes)
{
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue; // a continuation byte: look further back
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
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

// The UTF-8 check of a text that arrives in pieces: a sequence cut by a piece's end is checked
// once the next piece completes it.
class Utf8Check {
public:
    bool feed(std::string_view piece)
    {
        if (!valid_) return false;
        if (!partial_.empty()) {
            while (!piece.empty() && whole_sequences(partial_) < partial_.size()) {
                partial_.push_back(piece.front());
                piece.remove_prefix(1);
            }
            if (whole_sequences(partial_) < partial_.size()) return true; // the piece was too short
            valid_ = utf8::is_valid(partial_);
            partial_.clear();
        }
        const std::size_t whole = whole_sequences(piece);
        valid_ = valid_ && utf8::is_valid(piece.substr(0, whole));
        partial_.assign(piece.substr(whole));
        return valid_;
    }
    bool finish() const { return valid_ && partial_.empty(); }

private:
    std::string partial_;
    bool valid_ = true;
};

// Inflates the entry piece by piece into the scan: only the text and one piece are held. A read
// failure anywhere wins over content that is not UTF-8, as if the entry had been read whole first.
TextResult read_entry(archive* a, std::size_t xml_limit, std::size_t text_limit)
{
    DocumentXmlScan scan;
    Utf8Check utf8_check;
    std::size_t read = 0;
    char buffer[65536];
    for (bool first = true;; first = false) {
        const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        // libarchive opens an entry on its first read. ARCHIVE_FAILED there, before any byte, is
        // its refusal of this one entry (encrypted, or a compression method it cannot decode):
        // the entry cannot be opened, which is not a failure while reading it.
        if (first && got == ARCHIVE_FAILED) return text_error(no_document_text);
        if (got < 0) return text_error("读取XML失败: " + archive_error(a));
        if (got == 0) break;
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        if (piece.size() > xml_limit - read)
            return text_error("读取XML失败: document.xml is larger than " + std::to_string(xml_limit) + " bytes");
        read += piece.size();
        // Past a fault the entry is still read to its end, for a read failure that would win.
        if (!utf8_check.feed(piece)) continue;
        scan.feed(piece);
        if (scan.text().size() > text_limit)
            return text_error("读取XML失败: the text of document.xml is longer than " + std::to_string(text_limit) +
                              " bytes");
    }
    if (!utf8_check.finish()) return text_error(std::string("读取XML失败: ") + invalid_utf8_text);
    scan.finish();
    return text_value(std::move(scan.text()));
}

} // namespace

void DocumentXmlScan::feed(std::string_view xml)
{
    // Bytewise is the same walk as character by character: "<" and ">" never occur inside a
    // multi-byte UTF-8 sequence, and other characters are only copied.
    std::size_t pos = 0;
    while (pos < xml.size()) {
        if (in_tag_) {
            const std::size_t gt = xml.find('>', pos);
            const std::size_t stop = gt == std::string_view::npos ? xml.size() : gt;
            for (std::size_t i = pos; i < stop && tag_length_ + (i - pos) < sizeof head_; ++i)
                head_[tag_length_ + (i - pos)] = xml[i];
            tag_length_ += stop - pos;
            if (gt == std::string_view::npos) return;
            in_tag_ = false;
            capture_ = capture_after_tag(std::string_view(head_, std::min(tag_length_, sizeof head_)), tag_length_,
                                         before_tag_, out_);
            pos = gt + 1;
            continue;
        }
        const std::size_t lt = xml.find('<', pos);
        const std::size_t stop = lt == std::string_view::npos ? xml.size() : lt;
        if (capture_) out_.append(xml.substr(pos, stop - pos));
        if (lt == std::string_view::npos) return;
        in_tag_ = true;
        before_tag_ = capture_;
        tag_length_ = 0;
        pos = lt + 1;
    }
}

void DocumentXmlScan::finish()
{
    if (!in_tag_) return;
    in_tag_ = false;
    capture_ =
        capture_after_tag(std::string_view(head_, std::min(tag_length_, sizeof head_)), tag_length_, before_tag_, out_);
}

std::string scan_document_xml(std::string_view xml)
{
    DocumentXmlScan scan;
    scan.feed(xml);
    scan.finish();
    return std::move(scan.text());
}

TextResult docx_text(std::string_view bytes, std::size_t xml_limit, std::size_t text_limit)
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
    auto text = read_entry(a.get(), xml_limit, text_limit);
    if (!text) return text;
    return text_value(std::string(utf8::trim_white_space(*text)));
}

} // namespace zelvo
