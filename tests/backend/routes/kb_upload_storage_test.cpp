// Upload storage: the suffix rule, and that no client file name, and no symbolic link in place
// of a folder, leads a file out of uploads/<kb_id>/ or past the operating system's refusal
// unreported.
#include "routes/upload_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace zelvo::routes {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionSuffix, KeepsCaseAndTakesTheLastExtensionOfTheLastComponent)
{
    struct Case {
        std::string name;
        std::string suffix;
    };
    const Case cases[] = {
        {"Report.PDF", ".PDF"},
        {"archive.tar.gz", ".gz"},
        {".profile", ""},
        {"README", ""},
        {"unknown", ""},
        {"a.b.c.Md", ".Md"},
        {"Notes.TXT", ".TXT"},
        {"ends-in-dot.", "."},
        {"..", ""},
        {"...", "."},
        {"", ""},
        {"dir.d/file", ""},
        {"dir/file.txt/", ".txt"},
        {"dir\\file.docx", ".docx"},
        {"x.txt/./", ".txt"},
        {"../../etc/passwd", ""},
        {"../../etc/cron.d", ".d"},
        {"a/..", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extension_suffix(c.name), c.suffix) << "file name: " << c.name;
}

TEST(StoredPath, IsTheDocumentIdAndSuffixInsideTheKnowledgeBaseFolder)
{
    EXPECT_EQ(stored_path("kb1", "doc1", "../../x/Report.PDF"), fs::path("uploads/kb1/doc1.PDF"));
    EXPECT_EQ(stored_path("kb1", "doc1", "README"), fs::path("uploads/kb1/doc1"));
}

// Each test runs in a fresh working directory, since uploads/ is relative to it.
class StoreUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zelvo-uploads-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        fs::current_path(old_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Every regular file below the working directory, as relative paths.
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir_));
        return out;
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    fs::path old_;
};

TEST_F(StoreUpload, WritesTheBytesAndReplacesAFileOfTheSameName)
{
    auto first = store_upload("kb1", "doc1", "a.txt", "old content");
    ASSERT_TRUE(first);
    auto second = store_upload("kb1", "doc1", "b.txt", std::string("new\0bytes", 9));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, fs::path("uploads/kb1/doc1.txt"));
    EXPECT_EQ(read(*second), std::string("new\0bytes", 9));
    EXPECT_EQ(files(), std::vector<fs::path>{"uploads/kb1/doc1.txt"});
}

TEST_F(StoreUpload, HostileFileNamesStayInTheKnowledgeBaseFolder)
{
    const std::string names[] = {
        "../../escape.txt",
        "/etc/passwd",
        "..\\..\\win.txt",
        "a/../../b.md",
        std::string("x\0/../../y.txt", 14),
        std::string(4000, 'n') + ".txt",
        "....//....//z.csv",
    };
    int i = 0;
    for (const auto& name : names) {
        std::string doc = "doc" + std::to_string(i++);
        auto stored = store_upload("kb1", doc, name, "x");
        ASSERT_TRUE(stored) << name.size() << " bytes: " << stored.error().text;
        EXPECT_EQ(stored->parent_path(), fs::path("uploads/kb1"));
        EXPECT_EQ(stored->filename().string().substr(0, doc.size()), doc);
    }
    for (const auto& file : files())
        EXPECT_EQ(file.parent_path(), fs::path("uploads/kb1")) << file;
    EXPECT_EQ(files().size(), std::size(names));
}

TEST_F(StoreUpload, UnstorableSuffixesAreReportedAndLeaveNothing)
{
    // A NUL byte in the extension would cut the name short at the system call; a 4,000-character
    // extension passes the system's limit on one name.
    auto nul = store_upload("kb1", "doc1", std::string("a.t\0xt", 6), "x");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().step, StoreError::Step::file);
    EXPECT_EQ(nul.error().text, "Invalid argument");

    auto long_suffix = store_upload("kb1", "doc2", "a." + std::string(4000, 'e'), "x");
    ASSERT_FALSE(long_suffix);
    EXPECT_EQ(long_suffix.error().step, StoreError::Step::file);
    EXPECT_EQ(long_suffix.error().text, "File name too long");
    EXPECT_TRUE(files().empty());
}

TEST_F(StoreUpload, FolderFailuresAreReportedAsSuch)
{
    std::ofstream("uploads") << "a file where the folder should be";
    auto blocked = store_upload("kb1", "doc1", "a.txt", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, StoreError::Step::folder);
    EXPECT_FALSE(blocked.error().text.empty());
}

TEST_F(StoreUpload, KnowledgeBaseIdsThatAreNoPlainFolderNameAreRefused)
{
    // Our ids are UUIDs; one written by another tool must still not lead out of uploads/.
    for (const char* kb_id : {"", ".", "..", "../kb", "a/b", "a\\b"}) {
        auto refused = store_upload(kb_id, "doc1", "a.txt", "x");
        ASSERT_FALSE(refused) << kb_id;
        EXPECT_EQ(refused.error().step, StoreError::Step::folder) << kb_id;
    }
    EXPECT_FALSE(fs::exists("uploads"));
}

TEST_F(StoreUpload, SymbolicLinkOnTheWayFailsAsTheFolderStepAndWritesNothingThere)
{
    // Each folder of uploads/<kb_id> in turn replaced by a link, to a folder outside uploads/ or
    // to one inside it; also a link that leads nowhere.
    struct Case {
        const char* what;
        fs::path link;
        fs::path target;
    };
    const Case cases[] = {
        {"uploads itself, to a folder outside", "uploads", "outside"},
        {"the knowledge base's folder, to a folder outside", "uploads/kb1", "../outside"},
        {"the knowledge base's folder, to another knowledge base's", "uploads/kb1", "kb2"},
        {"the knowledge base's folder, to nothing", "uploads/kb1", "../missing"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove_all("uploads", ignored);
        fs::remove_all("outside", ignored);
        fs::create_directories("outside");
        if (c.link != "uploads") fs::create_directories("uploads/kb2");
        fs::create_directory_symlink(c.target, c.link);

        auto refused = store_upload("kb1", "doc1", "a.txt", "x");
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().step, StoreError::Step::folder) << c.what;
        // The system's word for a link opened as a folder without following it.
        EXPECT_EQ(refused.error().text, "Not a directory") << c.what;
        EXPECT_TRUE(files().empty()) << c.what;
        EXPECT_FALSE(fs::exists("missing")) << c.what;
    }
}

} // namespace
} // namespace zelvo::routes
