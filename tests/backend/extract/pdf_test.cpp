// The PDF road: text from bytes in memory, and a clean error text (never a crash, never a line
// on stderr) for whatever is not a readable PDF.
#include "extract/pdf.hpp"

#include "backend/extract/pdf_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PdfText, ReturnsEveryPageInOrder)
{
    const auto result = zelvo::pdf_text(zelvo::test::make_pdf({{"Hello PDF", "second line"}, {"Page two"}}));
    ASSERT_TRUE(result) << result.error();
    const auto& text = *result;
    const auto first = text.find("Hello PDF");
    const auto line = text.find("second line");
    const auto second = text.find("Page two");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(line, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, line);
    EXPECT_LT(line, second);
    // A page break lies between the pages' texts.
    EXPECT_NE(text.substr(line, second - line).find('\f'), std::string::npos) << text;
}

TEST(PdfText, DocumentWithoutTextIsNoFailure)
{
    const auto result = zelvo::pdf_text(zelvo::test::make_pdf({{}}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->find_first_not_of("\f\n "), std::string::npos) << *result;
}

TEST(PdfText, UnreadableBytesGiveTheParseErrorWithAReason)
{
    const std::string good = zelvo::test::make_pdf({{"Hello PDF"}});
    std::string no_objects = good.substr(0, 16);
    std::string garbled = good;
    for (std::size_t i = 9; i < garbled.size(); i += 3)
        garbled[i] = '#';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not a PDF", "PK\x03\x04 this is a zip, not a PDF"},
        {"header only", no_objects},
        {"garbled", garbled},
        {"only the header line", "%PDF-1.7\n"},
    };
    for (const auto& [what, bytes] : cases) {
        testing::internal::CaptureStderr();
        const auto result = zelvo::pdf_text(bytes);
        const std::string stderr_text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderr_text, "") << what;
        ASSERT_FALSE(result) << what << " gave text: " << *result;
        EXPECT_EQ(result.error().rfind("解析PDF失败: ", 0), 0u) << what << ": " << result.error();
        EXPECT_GT(result.error().size(), std::string("解析PDF失败: ").size()) << what;
    }
}

TEST(PdfText, DamagedCrossReferenceIsRepairedOrRefusedCleanly)
{
    // A wrong startxref offset makes poppler rebuild the table; the text is still found.
    std::string pdf = zelvo::test::make_pdf({{"Hello PDF"}});
    const auto at = pdf.rfind("startxref\n") + 10;
    pdf.replace(at, pdf.find('\n', at) - at, "12");
    testing::internal::CaptureStderr();
    const auto result = zelvo::pdf_text(pdf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(result->find("Hello PDF"), std::string::npos);
}

// Content streams are compressed, and pages may share one: a small file can show gigabytes of
// text. Past the bound the document is refused after the page that crossed it.
TEST(PdfText, TextPastTheBoundIsRefused)
{
    const std::vector<std::string> lines(20, std::string(40, 'x'));
    const std::string pdf = zelvo::test::make_pdf({lines, lines, lines});
    const auto whole = zelvo::pdf_text(pdf);
    ASSERT_TRUE(whole) << whole.error();
    const std::size_t page = whole->size() / 3;
    ASSERT_GT(page, 800u);
    ASSERT_TRUE(zelvo::pdf_text(pdf, whole->size()));
    const auto refused = zelvo::pdf_text(pdf, page + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "解析PDF失败: the text is longer than " + std::to_string(page + 1) + " bytes");
}

TEST(PdfText, PasswordProtectedDocumentIsRefused)
{
    if (std::system("command -v gs >/dev/null 2>&1") != 0) GTEST_SKIP() << "ghostscript is not installed";
    zelvo::test::TempDir dir;
    dir.write("plain.pdf", zelvo::test::make_pdf({{"secret text"}}));
    const auto plain = dir.path() / "plain.pdf";
    const auto locked = dir.path() / "locked.pdf";
    const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=owner "
                                "-sUserPassword=user -dEncryptionR=3 -dKeyLength=128 -sOutputFile='" +
                                locked.string() + "' '" + plain.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto result = zelvo::pdf_text(dir.read("locked.pdf"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "解析PDF失败: the document is encrypted and needs a password");
}

} // namespace
