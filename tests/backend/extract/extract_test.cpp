// extract_text as the uploads call it: the format chosen by the client's file name, the text
// formats read exactly as stored, and the error texts of every road.
#include "extract/extract.hpp"

#include "backend/extract/pdf_writer.hpp"
#include "backend/extract/zip_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelvo::test::TempDir;

// Writes the bytes to a file of the folder and gives its path.
std::filesystem::path stored(const TempDir& dir, const std::string& name, std::string_view bytes)
{
    dir.write(name, bytes);
    return dir.path() / name;
}

struct Outcome {
    bool ok;
    std::string text; // the text, or the error text
};

// Folds the expected value into a comparable pair: success with the text, or failure with the
// error text.
Outcome run(const std::filesystem::path& path, std::string_view file_name)
{
    auto result = zelvo::extract_text(path, file_name);
    if (result) return {true, *result};
    return {false, result.error()};
}

struct TextCase {
    std::string file_name;
    std::string bytes;
    Outcome expected;
};

TEST(ExtractText, TextFormatsAreReadExactlyAsStored)
{
    const TextCase cases[] = {
        {"notes.txt", "\n\n  first line\r\nsecond\n\n", {true, "\n\n  first line\r\nsecond\n\n"}},
        {"data.MD", "\xEF\xBB\xBF# Title\n", {true, "\xEF\xBB\xBF# Title\n"}}, // the byte-order mark stays
        {"x.Json", "{\"a\": 1}", {true, "{\"a\": 1}"}},
        {"table.CSV", "名称,数量\n苹果,3\n", {true, "名称,数量\n苹果,3\n"}},
        {"empty.txt", "", {true, ""}},
        {"dir/sub\\Notes.TxT", "ok", {true, "ok"}},
        {"data.txt", std::string("\xFF\xFEh\0i\0", 6), {false, "读取文本文件失败: stream did not contain valid UTF-8"}},
        {"bad.md", "abc\xC0\xAF", {false, "读取文本文件失败: stream did not contain valid UTF-8"}}, // overlong "/"
        {"surrogate.txt", "\xED\xA0\x80", {false, "读取文本文件失败: stream did not contain valid UTF-8"}},
        {"cut.txt", "ab\xE4\xB8", {false, "读取文本文件失败: stream did not contain valid UTF-8"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Each case writes its bytes to the same path, so only the bytes and the client's
        // file_name differ.
        const auto path = stored(dir, "stored", c.bytes);
        const Outcome got = run(path, c.file_name);
        EXPECT_EQ(got.ok, c.expected.ok) << c.file_name;
        EXPECT_EQ(got.text, c.expected.text) << c.file_name;
    }
}

TEST(ExtractText, UnsupportedFormatsAreNotRead)
{
    // The stored file does not even exist: only the file name decides.
    const std::pair<std::string, std::string> cases[] = {
        {"notes.Markdown", "不支持的文件格式: markdown"},
        {"README", "不支持的文件格式: "},
        {"unknown", "不支持的文件格式: "},
        {"setup.EXE", "不支持的文件格式: exe"},
        {"page.htm", "不支持的文件格式: htm"},
        {"old.doc", "不支持的文件格式: doc"},
        {"name.", "不支持的文件格式: "},
        {"ａ.ＴＸＴ", "不支持的文件格式: ｔｘｔ"},
    };
    // The text after the colon is the lower-cased extension, empty when there is none: setup.EXE
    // gives "exe", README gives nothing.
    for (const auto& [name, error] : cases) {
        const Outcome got = run("/nonexistent/zelvo/stored", name);
        EXPECT_FALSE(got.ok) << name;
        EXPECT_EQ(got.text, error) << name;
    }
}

TEST(ExtractText, ReadFailuresCarryTheOperatingSystemText)
{
    TempDir dir;
    const auto missing = dir.path() / "missing";
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "读取文本文件失败: No such file or directory"},
        {"a.docx", "读取DOCX失败: No such file or directory"},
        {"a.pdf", "读取PDF失败: No such file or directory"},
    };
    // Each format's read prefix is followed by the operating system's message for the same missing
    // path.
    for (const auto& [name, error] : cases)
        EXPECT_EQ(run(missing, name).text, error) << name;
    // The folder itself as the stored file makes the text read fail with the directory error,
    // under the prefix chosen by .csv.
    EXPECT_EQ(run(dir.path(), "folder.csv").text, "读取文本文件失败: Is a directory");
}

TEST(ExtractText, ChoosesDocxAndPdfByTheFileNameNotThePath)
{
    TempDir dir;
    const auto docx =
        stored(dir, "stored.bin", zelvo::test::make_docx(zelvo::test::document_xml_of({"Hello", "World"})));
    // The stored name ends in .bin, yet the client's .DOCX name alone picks the DOCX reader.
    EXPECT_EQ(run(docx, "Report.DOCX").text, "Hello\nWorld");
    // Read as text, the archive's bytes are not valid UTF-8, so the text road refuses them.
    EXPECT_EQ(run(docx, "report.txt").text, "读取文本文件失败: stream did not contain valid UTF-8");

    const auto pdf = stored(dir, "stored.txt", zelvo::test::make_pdf({{"Hello PDF"}}));
    const Outcome got = run(pdf, "scan.Pdf");
    ASSERT_TRUE(got.ok) << got.text;
    // Only containment is checked, since the PDF road may add page breaks and line feeds around
    // the text.
    EXPECT_NE(got.text.find("Hello PDF"), std::string::npos);
}

} // namespace
