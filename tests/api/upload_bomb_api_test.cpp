// A DOCX of a few kilobytes whose document.xml inflates to more text than any real document
// holds, uploaded to the real backend: it is stored as a document that failed to parse, with no
// chunks, and reading it does not swell the backend's memory.
#include "api/kb_test_support.hpp"
#include "backend/extract/zip_writer.hpp"

#include <fstream>

namespace zelvo::test {
namespace {

// The backend's bound on the text of one document.
constexpr std::size_t text_bound = std::size_t{32} << 20;

// The peak resident set (VmHWM) of a process in bytes; 0 when it cannot be read.
std::size_t peak_resident_bytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class UploadBombApi : public KbApiTest {};

TEST_F(UploadBombApi, ADocxWhoseTextInflatesPastTheBoundIsAParseErrorWithoutChunks)
{
    const std::string kb = create_kb(alice, "bombs", "private");
    fake->clear_requests();
    const std::string bomb =
        make_docx("<w:p><w:r><w:t>" + std::string(text_bound + 1, 'a') + "</w:t></w:r></w:p>", ZipMethod::bzip2);
    ASSERT_LT(bomb.size(), 8192u);

    const std::size_t peak_before = peak_resident_bytes(backend->pid());
    ASSERT_GT(peak_before, 0u);
    auto r = upload("/api/kb/" + kb + "/upload", alice, {{"file", "bomb.docx", bomb}});
    const std::size_t peak_after = peak_resident_bytes(backend->pid());

    ASSERT_EQ(r.status, 200) << r.body;
    auto data = data_of(r);
    EXPECT_EQ(data["chunk_count"], 0);
    EXPECT_EQ(data["file_size"], bomb.size());
    EXPECT_EQ(data["parse_error"],
              "读取XML失败: the text of document.xml is longer than " + std::to_string(text_bound) + " bytes");
    const std::string id = data["id"].get<std::string>();
    EXPECT_TRUE(chunk_rows("doc_id = '" + id + "'").empty());
    EXPECT_EQ(db->scalar("SELECT chunk_count FROM documents WHERE id = '" + id + "'"), "0");
    EXPECT_TRUE(fake->requests().empty());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory and quarantine make the resident set no measure of the reader.
    GTEST_SKIP() << "peak resident set not checked under a sanitizer";
#else
    // The text is cut off at the bound (32 MiB) as it is inflated; a reader that took it whole
    // and chunked it would grow by far more.
    EXPECT_LT(peak_after - peak_before, std::size_t{128} << 20)
        << "peak resident set went from " << (peak_before >> 20) << " MiB to " << (peak_after >> 20) << " MiB";
#endif
}

} // namespace
} // namespace zelvo::test
