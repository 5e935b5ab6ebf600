// The extension rule and the lower-cased format key that choose how an upload is read.
#include "extract/file_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct ExtensionCase {
    std::string name;
    std::optional<std::string> extension;
};

class FileExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(FileExtension, FollowsTheLastRealComponent)
{
    const auto& c = GetParam();
    const auto got = zelvo::file_extension(c.name);
    // Presence is checked first, so an absent extension and the empty one of "name." are told
    // apart.
    ASSERT_EQ(got.has_value(), c.extension.has_value()) << c.name;
    if (got) {
        EXPECT_EQ(std::string(*got), *c.extension) << c.name;
    }
}

// Trailing separators and "." components are skipped, so "notes.md//./" gives "md". A ".."
// component gives none, and a leading dot alone (".profile") is no extension. A trailing dot gives
// an empty, not an absent, extension.
INSTANTIATE_TEST_SUITE_P(Cases, FileExtension,
                         testing::Values(ExtensionCase{"a.txt", "txt"}, ExtensionCase{"Report.PDF", "PDF"},
                                         ExtensionCase{"archive.tar.gz", "gz"}, ExtensionCase{"a.b.c.Md", "Md"},
                                         ExtensionCase{".profile", std::nullopt}, ExtensionCase{"README", std::nullopt},
                                         ExtensionCase{"unknown", std::nullopt}, ExtensionCase{"", std::nullopt},
                                         ExtensionCase{"name.", ""}, ExtensionCase{"...", ""},
                                         ExtensionCase{"..a", "a"}, ExtensionCase{"..", std::nullopt},
                                         ExtensionCase{"x/..", std::nullopt}, ExtensionCase{"dir/notes.md", "md"},
                                         ExtensionCase{"C:\\docs\\notes.MD", "MD"}, ExtensionCase{"notes.md/", "md"},
                                         ExtensionCase{"notes.md/.", "md"}, ExtensionCase{"notes.md//./", "md"},
                                         ExtensionCase{"a.dir/file", std::nullopt}, ExtensionCase{"/", std::nullopt},
                                         ExtensionCase{"./.", std::nullopt}));

TEST(FormatKey, LowerCasesWithTheUnicodeMapping)
{
    // Full Unicode mapping can change the key's length: the two-byte İ becomes three bytes, an i
    // and a combining dot.
    const std::pair<std::string, std::string> cases[] = {
        {"Report.DOCX", "docx"},
        {"notes.Markdown", "markdown"},
        {"README", ""},
        {"x.TxT", "txt"},
        {"Ä.ÄÖÜ", "äöü"},       // two-byte letters
        {"a.ΣΑΣ", "σας"},       // final sigma at the end of a word
        {"a.İX", "i\xCC\x87x"}, // the mapping to two characters
        {"a.ＴＸＴ", "ｔｘｔ"}, // full-width letters map, but are no "txt"
        {"a.\xFF"
         "AB",
         "\xFF"
         "ab"}, // an ill-formed byte stays as it is
    };
    for (const auto& [name, key] : cases)
        EXPECT_EQ(zelvo::format_key(name), key) << name;
}

} // namespace
