// Document generators of the upload benchmarks.
#include "common/documents.hpp"

#include "backend/extract/pdf_writer.hpp"
#include "backend/extract/zip_writer.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace zelvo::bench {

namespace {

// One xorshift step that advances the caller's state in place; a zero state stays zero, so every
// seed passed here must be nonzero.
constexpr const char* boundary = "bench-boundary-d41d8cd98f00b204";

std::uint64_t next(std::uint64_t& s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

std::string random_bytes(std::size_t n, std::uint64_t seed)
{
    std::string out(n, '\0');
    // Each byte takes bits 24 to 31 of the next state.
    for (auto& c : out)
        c = static_cast<char>(next(seed) >> 24);
    return out;
}

// Paragraphs of about 400 bytes, cut at blanks so that no character is split.
std::vector<std::string> paragraphs_of(const std::string& text)
{
    std::vector<std::string> paragraphs;
    for (std::size_t at = 0; at < text.size();) {
        // Looks for the first blank at least 400 bytes past the start; the blank itself is dropped
        // (at = end + 1), and when none is left the rest of the text forms the last paragraph. The
        // prose's multibyte words hold no blank, so no UTF-8 sequence is cut.
        std::size_t end = text.find(' ', std::min(text.size(), at + 400));
        if (end == std::string::npos) end = text.size();
        paragraphs.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return paragraphs;
}

} // namespace

std::string prose(std::size_t bytes, std::uint64_t seed)
{
    const char* words[] = {"knowledge", "base",      "document", "chunk", "vector", "embedding", "question",
                           "answer",    "retrieval", "model",    "the",   "of",     "and",       "a",
                           "in",        "is",        "for",      "with",  "知识",   "文档"};
    // Setting the low bit keeps the state nonzero, so a seed of 0 works too.
    seed |= 1;
    std::string text;
    while (text.size() < bytes) {
        const auto s = next(seed);
        text += words[s % std::size(words)];
        // About one word in 17 ends a sentence; the loop stops at the first word that reaches
        // `bytes`, so the text may overshoot by one word.
        text += (s >> 20) % 17 == 0 ? ". " : " ";
    }
    return text;
}

std::string pdf_of_size(std::size_t bytes, std::uint64_t seed)
{
    // Pages are added until the next one would pass the target size; the file is written once
    // per doubling and then page by page near the end, so a 2 MiB file takes a moment, not minutes.
    std::vector<std::vector<std::string>> pages;
    auto add_page = [&](std::uint64_t p) {
        std::vector<std::string> lines;
        std::string text = prose(50 * 90, (seed * 1000003 + p) * 0x9E3779B97F4A7C15ull);
        // The bytes of the two non-ASCII words become 'x', so every PDF line is ASCII; the roughly
        // 4,500 bytes are cut into 90-byte lines with the short tail dropped, which gives at least
        // 50 lines.
        std::replace_if(
            text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }, 'x');
        for (std::size_t at = 0; at + 90 <= text.size(); at += 90)
            lines.push_back(text.substr(at, 90));
        pages.push_back(std::move(lines));
    };
    std::string pdf;
    for (std::uint64_t p = 1;; ++p) {
        add_page(p);
        std::string candidate = zelvo::test::make_pdf(pages);
        // The last PDF under the target is returned; only when a single page already overshoots is
        // that page returned.
        if (candidate.size() > bytes) return pdf.empty() ? candidate : pdf;
        pdf = std::move(candidate);
        // Far from the target: add as many pages again as the size allows at this page size.
        const std::size_t per_page = pdf.size() / pages.size();
        const std::size_t room = (bytes - pdf.size()) / per_page;
        // Example: a one-page PDF of 5,000 bytes and a target of 2,097,152 give room = 418, so 415
        // pages are added at once, leaving a margin for the estimate; the inner ++p keeps each
        // page's seed distinct.
        for (std::size_t extra = 1; room > 4 && extra < room - 2; ++extra)
            add_page(++p);
    }
}

std::string docx_of_size(std::size_t bytes)
{
    // Compressed size grows with the text; find a text length whose archive lands near `bytes`.
    std::size_t text_bytes = bytes * 3;
    std::string docx;
    for (int round = 0; round < 8; ++round) {
        docx = zelvo::test::make_docx(zelvo::test::document_xml_of(paragraphs_of(prose(text_bytes, 42))));
        if (docx.size() <= bytes && docx.size() > bytes * 9 / 10) break;
        // Outside the top tenth under the target, the text is scaled by target over actual with 3%
        // held back: a 1.2 MiB archive from 3 MiB of text tries 2.425 MiB next. After 8 rounds the
        // last archive stands, whatever its size.
        text_bytes = static_cast<std::size_t>(double(text_bytes) * double(bytes) / double(docx.size()) * 0.97);
    }
    return docx;
}

std::string docx_with_text(std::size_t text_bytes, std::size_t file_bytes, std::uint64_t seed)
{
    const std::string xml = zelvo::test::document_xml_of(paragraphs_of(prose(text_bytes, seed)));
    const std::string text_only = zelvo::test::make_docx(xml);
    // The text-only archive is built only to be measured; the picture fills the rest less 200
    // bytes, or is empty when nothing is left, and it is stored because random bytes do not
    // compress.
    const std::size_t picture = file_bytes > text_only.size() + 200 ? file_bytes - text_only.size() - 200 : 0;
    return zelvo::test::make_zip(
        {{"word/document.xml", xml, zelvo::test::ZipMethod::deflate},
         {"word/media/image1.png", random_bytes(picture, seed), zelvo::test::ZipMethod::stored}});
}

std::string bomb_docx(std::size_t xml_bytes, std::size_t file_bytes)
{
    const std::string paragraph = prose(400, 11);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    const std::string run = "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
    xml.reserve(xml_bytes + run.size());
    // At least 32 bytes below xml_bytes stay free for the 22 bytes of closing tags.
    while (xml.size() + run.size() + 32 < xml_bytes)
        xml += run;
    xml += "</w:body></w:document>";
    const std::string text_only = zelvo::test::make_docx(xml);
    const std::size_t picture = file_bytes > text_only.size() + 200 ? file_bytes - text_only.size() - 200 : 0;
    return zelvo::test::make_zip({{"word/document.xml", std::move(xml), zelvo::test::ZipMethod::deflate},
                                  {"word/media/image1.png", random_bytes(picture, 5), zelvo::test::ZipMethod::stored}});
}

std::string multipart(const std::string& file_name, const std::string& bytes)
{
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

std::string multipart_content_type()
{
    return std::string("multipart/form-data; boundary=") + boundary;
}

} // namespace zelvo::bench
