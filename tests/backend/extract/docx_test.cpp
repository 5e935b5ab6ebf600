// The DOCX road: the tag scan of word/document.xml and the ZIP archive it is read from.
#include "extract/docx.hpp"

#include "backend/extract/zip_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using zelvo::test::make_docx;
using zelvo::test::make_zip;
using zelvo::test::ZipMethod;

// One row of the scan table: a label printed with any failure, the raw body of word/document.xml,
// and the text docx_text must return for it.
struct ScanCase {
    const char* what;
    std::string xml;
    std::string text; // after trimming
};

// A parameterised fixture, so the whole-archive test and the piece-by-piece test below both run
// over every ScanCase row.
class DocumentScan : public testing::TestWithParam<ScanCase> {};

TEST_P(DocumentScan, YieldsTheTrimmedText)
{
    const auto& c = GetParam();
    // Stored entries are uncompressed, so the archive layer adds no decoding and a mismatch points
    // at the tag scan.
    const auto result = zelvo::docx_text(make_docx(c.xml, ZipMethod::stored));
    // ASSERT ends the row before *result is read on an error value, and the error text is streamed
    // to show why.
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    // This is the trimmed text of docx_text, whereas the raw scan in the next test is compared
    // untrimmed.
    EXPECT_EQ(*result, c.text) << c.what;
}

// Worked trace of the w:tab row: capture starts at <w:tab/>, so "one", "two" and "three" are kept,
// and past the unknown <w:x> so is "four"; </w:t> stops capture, so "five" is lost, giving
// "onetwothreefour". Entity references and a lone > are copied as raw bytes, not decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentScan,
    testing::Values(
        ScanCase{"two paragraphs", zelvo::test::document_xml_of({"Hello", "World"}), "Hello\nWorld"},
        ScanCase{"the end tag of w:pPr ends a line",
                 "<w:body><w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t>A</w:t></w:r></w:p></w:body>", "A"},
        ScanCase{"entity references stay", "<w:p><w:r><w:t>Tom &amp; Jerry &lt;3</w:t></w:r></w:p>",
                 "Tom &amp; Jerry &lt;3"},
        ScanCase{"text directly in w:r after w:t is dropped", "<w:p><w:r><w:t>x</w:t></w:r><w:r>y</w:r></w:p>", "x"},
        ScanCase{"w:tab turns capture on until /w:t or /w:p",
                 "<w:body><w:tab/>one<w:r>two</w:r>three</w:body><w:x>four</w:t>five", "onetwothreefour"},
        ScanCase{"table cells: w:tbl, w:tr, w:tc count as w:t",
                 "<w:tbl><w:tr><w:tc>cell</w:tc>gone<w:tc><w:p><w:r><w:t>in</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
                 "cellin"},
        ScanCase{"text before any capturing tag is dropped", "junk<?xml version=\"1.0\"?>more<w:t>ok</w:t>tail", "ok"},
        ScanCase{"short and three-byte tags keep capture", "<w:t>a<br>b<abc>c</w:>d<a>e</w:t>", "abcde"},
        ScanCase{"attributes do not matter", "<w:t xml:space=\"preserve\">  spaced  words </w:t>", "spaced  words"},
        ScanCase{"Unicode white space is trimmed", "<w:t>\xE3\x80\x80中文\xC2\xA0</w:t>", "中文"},
        ScanCase{"a paragraph end inside a paragraph", "<w:p>a<w:t>b</w:p>c</w:p>", "ab"},
        ScanCase{"an unterminated tag is tested, then the scan stops", "<w:t>abc</w:p", "abc"},
        ScanCase{"an unterminated capturing tag", "<w:t>abc</w:t><w:p never closed", "abc"},
        ScanCase{"a lone > is text", "<w:t>a > b</w:t>", "a > b"}, ScanCase{"empty document", "", ""},
        ScanCase{"no text at all", "<w:document><w:body><w:p/></w:body></w:document>", ""}));

// Inflated XML arrives in pieces cut anywhere: inside a tag, its first bytes, a character.
TEST_P(DocumentScan, InPiecesIsTheWholeScan)
{
    const auto& c = GetParam();
    // The one-shot scan is the reference; every piece size must reproduce it exactly, before any
    // trimming.
    const std::string whole = zelvo::scan_document_xml(c.xml);
    // Pieces of one to five bytes cut tags such as <w:t> and </w:p> at every offset and split the
    // multi-byte characters of the Unicode row.
    for (std::size_t size = 1; size <= 5; ++size) {
        // A fresh scanner for each size, since its state carries over from one feed call to the
        // next.
        zelvo::DocumentXmlScan scan;
        // substr clamps the count, so the last piece is shorter when the length is not a multiple
        // of size.
        for (std::size_t at = 0; at < c.xml.size(); at += size)
            scan.feed(std::string_view(c.xml).substr(at, size));
        // finish comes after the last feed and before text() is read, so a tag still open at the
        // end is settled as in the one-shot scan (see the unterminated rows).
        scan.finish();
        EXPECT_EQ(scan.text(), whole) << c.what << ", pieces of " << size;
    }
}

TEST(DocumentScan, KeepsInnerLineFeedsAndTrimsOnlyTheEnds)
{
    // Three </w:p> tags give three line feeds: the empty middle paragraph leaves a blank line, and
    // the last line feed is still in the raw scan's result.
    EXPECT_EQ(zelvo::scan_document_xml("<w:p><w:t>a</w:t></w:p><w:p></w:p><w:p><w:t>b</w:t></w:p>"), "a\n\nb\n");
}

TEST(DocxArchive, ReadsEveryCompressionMethod)
{
    // Each element becomes one paragraph. The long run of one letter and the multi-byte Chinese
    // characters give every method more than a trivial amount to decode.
    const std::string xml = zelvo::test::document_xml_of({"第一段 Hello", std::string(5000, 'x'), "end"});
    // Line feeds only between paragraphs, with none at the end, because docx_text trims the ends.
    const std::string expected = "第一段 Hello\n" + std::string(5000, 'x') + "\nend";
    // Every method the writer can produce must yield byte-for-byte the same text.
    for (ZipMethod method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd}) {
        const auto result = zelvo::docx_text(make_docx(xml, method));
        // The cast lets the scoped enum be streamed as a number in the failure message.
        ASSERT_TRUE(result) << "method " << static_cast<int>(method) << ": " << result.error();
        EXPECT_EQ(*result, expected) << "method " << static_cast<int>(method);
    }
}

TEST(DocxArchive, FindsTheEntryAmongOthersByItsExactName)
{
    // The directory entry, the case variant, the longer name and the later entry must all be
    // passed over. Only the exact, case-sensitive word/document.xml gives text, even though it
    // uses a different method from its neighbours.
    const std::string archive = make_zip({
        {"word/", "", ZipMethod::stored},
        {"Word/Document.xml", "<w:t>wrong case</w:t>", ZipMethod::deflate},
        {"word/document.xml.rels", "<w:t>wrong name</w:t>", ZipMethod::deflate},
        {"word/document.xml", "<w:t>right</w:t>", ZipMethod::zstd},
        {"docProps/core.xml", "<w:t>after</w:t>", ZipMethod::bzip2},
    });
    const auto result = zelvo::docx_text(archive);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "right");
}

// A DOCX whose word/document.xml says, in both of its headers, that it is written with these
// general-purpose flags and this compression method, its bytes left as they are.
std::string docx_declaring(std::uint16_t flags, std::uint16_t method, std::string_view xml)
{
    // A stored entry keeps the name and XML bytes plain in the archive, with the name once in the
    // local header and once in the central directory.
    std::string zip = make_docx(xml, ZipMethod::stored);
    // ZIP stores 16-bit header fields little-endian, low byte first: 0x0801 is written as 0x01
    // then 0x08.
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        zip[at] = static_cast<char>(v & 0xFF);
        zip[at + 1] = static_cast<char>(v >> 8);
    };
    // The name follows its local header's 30 bytes and its central header's 46.
    const std::size_t local = zip.find("word/document.xml") - 30;
    // Searching from local + 31 passes the local header's copy of the name at local + 30, so the
    // next hit is the central directory's copy.
    const std::size_t central = zip.find("word/document.xml", local + 31) - 46;
    // Flags sit at offset 6 and the method at 8 in the local header, and at 8 and 10 in the
    // central header. Both headers are overwritten so they agree.
    for (const auto& [flags_at, method_at] : {std::pair{local + 6, local + 8}, std::pair{central + 8, central + 10}}) {
        put16(flags_at, flags);
        put16(method_at, method);
    }
    // The CRC, the sizes and the data are unchanged; only what the two headers declare differs.
    return zip;
}

TEST(DocxArchive, ErrorTexts)
{
    std::string bad_crc = make_docx("<w:t>text</w:t>", ZipMethod::stored);
    bad_crc[bad_crc.find("<w:t>text") + 5] = 'T'; // the content no longer matches its CRC
    std::string cut = make_docx(std::string(20000, 'y'), ZipMethod::deflate);
    // Halving the archive cuts off the central directory at its end, so the archive cannot be
    // opened at all, which gives the archive-parse prefix.
    cut.resize(cut.size() / 2);
    std::string corrupt_stream = make_docx(std::string(20000, 'y'), ZipMethod::deflate);
    corrupt_stream[corrupt_stream.find("word/document.xml") + 17] = '\xFF'; // an invalid block type
    // One hundred readable bytes, so any error in the rows that use it comes from the declared
    // flags or method alone.
    const std::string xml = "<w:t>" + std::string(100, 't') + "</w:t>";
    // In the ZIP general-purpose flags, bit 11 marks UTF-8 names and bit 0 marks encryption.
    constexpr std::uint16_t utf8_names = 0x0800, encrypted = 0x0001;

    // Method 0 is stored and 8 is deflate, so the two encrypted rows show that the encryption bit
    // alone makes even a supported method count as no entry.
    const std::pair<std::string, std::string> cases[] = {
        {"", "解析DOCX失败: "},
        {"plain text, not an archive", "解析DOCX失败: "},
        {cut, "解析DOCX失败: "},
        {make_zip({}), "DOCX文件中未找到document.xml"},
        {make_zip({{"word/other.xml", "<w:t>x</w:t>", ZipMethod::deflate}}), "DOCX文件中未找到document.xml"},
        {make_docx("<w:t>\xFF\xFE</w:t>", ZipMethod::deflate), "读取XML失败: stream did not contain valid UTF-8"},
        {bad_crc, "读取XML失败: "},
        {corrupt_stream, "读取XML失败: "},
        // An entry that cannot be opened is as good as none.
        {docx_declaring(utf8_names | encrypted, 0, xml), "DOCX文件中未找到document.xml"},
        {docx_declaring(utf8_names | encrypted, 8, xml), "DOCX文件中未找到document.xml"},
        {docx_declaring(utf8_names, 6, xml), "DOCX文件中未找到document.xml"},  // implode
        {docx_declaring(utf8_names, 97, xml), "DOCX文件中未找到document.xml"}, // WavPack
        {docx_declaring(utf8_names, 98, xml), "DOCX文件中未找到document.xml"}, // PPMd, parameters unreadable
    };
    for (const auto& [bytes, prefix] : cases) {
        const auto result = zelvo::docx_text(bytes);
        // *result is streamed only when the assertion fails, which is exactly when there is text
        // to show.
        ASSERT_FALSE(result) << prefix << " got text " << *result;
        // rfind(prefix, 0) can only return 0 when the error begins with prefix, so this is a
        // starts-with check.
        EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << prefix << " / " << result.error();
        // The reader's own reason follows the fixed text.
        if (prefix.back() == ' ') {
            EXPECT_GT(result.error().size(), prefix.size()) << result.error();
        } else {
            // Without a trailing space the fixed text is the whole error, as with the not-found
            // message.
            EXPECT_EQ(result.error(), prefix);
        }
    }
}

TEST(DocxArchive, RefusesADocumentXmlThatExpandsPastTheLimit)
{
    // A few kilobytes that inflate far beyond the limit given here.
    const std::string bomb = make_docx("<w:t>" + std::string(1 << 20, 'a') + "</w:t>", ZipMethod::bzip2);
    // The size bound keeps this a real expansion case: about 1 MiB of letters and tags packs into
    // under 4 KiB.
    ASSERT_LT(bomb.size(), 4096u);
    // The limit is 64 * 1024 = 65536, the number the message names. The inflated XML is about a
    // megabyte, so it is refused.
    const auto refused = zelvo::docx_text(bomb, 64 * 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "读取XML失败: document.xml is larger than 65536 bytes");
    // With the default limit the same archive is read, and the trimmed text is exactly the 1 << 20
    // letters.
    const auto accepted = zelvo::docx_text(bomb);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->size(), std::size_t{1} << 20);
}

// Text that inflates past what any real document yields is refused as it is inflated.
TEST(DocxArchive, RefusesAnExpansionBombOfText)
{
    // One byte past extracted_text_limit; the expected message names 33554432, which is 32 MiB.
    const std::string xml =
        "<w:p><w:r><w:t>" + std::string(zelvo::extracted_text_limit + 1, 'a') + "</w:t></w:r></w:p>";
    const std::string bomb = make_docx(xml, ZipMethod::bzip2);
    ASSERT_LT(bomb.size(), 8192u);
    // No XML limit is passed, so the refusal comes from the text bound, whose message differs from
    // the XML-size one.
    const auto refused = zelvo::docx_text(bomb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "读取XML失败: the text of document.xml is longer than 33554432 bytes");
    // Markup without text is bounded by the XML's own size.
    std::string markup;
    // Each run is 32 bytes, so the markup is 640000 bytes and carries no text for the text bound
    // to count.
    for (int i = 0; i < 20000; ++i)
        markup += "<w:r><w:rPr><w:b/></w:rPr></w:r>";
    // A limit one byte under the XML's size (639999) must refuse it, so the size check counts
    // inflated markup and not just text.
    const auto only_markup = zelvo::docx_text(make_docx(markup, ZipMethod::zstd), markup.size() - 1);
    ASSERT_FALSE(only_markup);
    EXPECT_EQ(only_markup.error(),
              "读取XML失败: document.xml is larger than " + std::to_string(markup.size() - 1) + " bytes");
}

// A document near the largest upload, shaped as a real one (varied paragraphs, Chinese
// among them, their characters cut by the inflater's pieces), is read whole; a fault in its UTF-8
// past the first pieces is still found.
TEST(DocxArchive, AnUploadSizedDocumentIsReadWhole)
{
    std::vector<std::string> paragraphs;
    std::string expected;
    // 160000 paragraphs of about 100 bytes each push the text past 14 MiB, while the repeated
    // wording keeps the archive under 2 MiB.
    for (std::size_t i = 0; i < 160000; ++i) {
        // i * 7919 % 1000 and i % 97 vary the numbers from one paragraph to the next, so the text
        // is not one repeated line.
        std::string text = "Paragraph " + std::to_string(i) + ": the quarterly figures for region " +
                           std::to_string(i * 7919 % 1000) + " rose by " + std::to_string(i % 97) +
                           " per cent; 知识库第" + std::to_string(i) + "段。";
        // Line feeds only between paragraphs, matching the trimmed result.
        expected += (expected.empty() ? "" : "\n") + text;
        paragraphs.push_back(std::move(text));
    }
    const std::string docx = make_docx(zelvo::test::document_xml_of(paragraphs));
    // 2 << 20 is 2 MiB, and 14 << 20 below is 14 MiB.
    ASSERT_LT(docx.size(), std::size_t{2} << 20);
    const auto text = zelvo::docx_text(docx);
    ASSERT_TRUE(text) << text.error();
    EXPECT_GT(text->size(), std::size_t{14} << 20);
    EXPECT_EQ(*text, expected);

    // A three-byte lead byte and one continuation byte leave the last character cut off, far past
    // the first pieces of the inflated stream.
    paragraphs.back() += "\xE4\xBD";
    const auto broken = zelvo::docx_text(make_docx(zelvo::test::document_xml_of(paragraphs)));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "读取XML失败: stream did not contain valid UTF-8");
}

} // namespace
