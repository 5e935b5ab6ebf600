// The error renderings and the whole-file read: the texts that messages of the backend and the
// desktop program are built from, and each way a read can fail.
#include "os/os.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace zelvo::os {
namespace {

TEST(OsError, TheMessageAloneOrWithItsNumber)
{
    EXPECT_EQ(error_message(ENOENT), "No such file or directory");
    EXPECT_EQ(error_text(ENOSPC), "No space left on device (os error 28)");
    EXPECT_EQ(error_text(ENAMETOOLONG), "File name too long (os error 36)");
}

TEST(ReadWholeFile, EveryByteOfAFileLargerThanOneRead)
{
    test::TempDir dir;
    std::string content(200'000, 'x');
    content[0] = '\0';
    content[65'536] = '\xFF'; // not text: the bytes come back as they are
    content.back() = '!';
    dir.write("big.bin", content);
    dir.write("empty.txt", "");

    auto big = read_whole_file((dir.path() / "big.bin").c_str());
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, content);
    auto empty = read_whole_file((dir.path() / "empty.txt").c_str());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, NamesTheStepThatFailedAndItsErrorNumber)
{
    test::TempDir dir;
    dir.write("sub/file.txt", "text");
    struct Case {
        std::string path;
        ReadError::Step step;
        int error_number;
    };
    const Case cases[] = {
        {(dir.path() / "missing.txt").string(), ReadError::Step::open, ENOENT},
        {(dir.path() / "sub/file.txt/below").string(), ReadError::Step::open, ENOTDIR},
        // A folder opens for reading; the read itself refuses.
        {(dir.path() / "sub").string(), ReadError::Step::read, EISDIR},
    };
    for (const auto& c : cases) {
        auto read = read_whole_file(c.path.c_str());
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().step, c.step) << c.path;
        EXPECT_EQ(read.error().error_number, c.error_number) << c.path;
    }
}

// Under a sanitizer the sanitizer's allocator serves malloc, and glibc's thresholds mean nothing.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Kept where the compiler cannot see that nothing reads it, so no allocation is left out.
void* volatile sink = nullptr;

std::size_t mapped_blocks_while_holding(std::size_t size)
{
    sink = std::malloc(size);
    const std::size_t mapped = ::mallinfo2().hblks;
    std::free(sink);
    return mapped;
}

TEST(AllocatorThresholds, ALargeBufferHasAMappingOfItsOwnAfterALargerOneWasFreed)
{
    fix_allocator_thresholds();
    // Left to itself, glibc would take this free as its new mmap threshold. (A block past the
    // threshold still comes from the heap when the heap has that much free, so the sizes mapped
    // here are well past what a test process keeps free.)
    sink = std::malloc(std::size_t{4} << 20);
    std::free(sink);
    const std::size_t before = ::mallinfo2().hblks;
    const struct {
        std::size_t size;
        bool mapped;
    } cases[] = {{std::size_t{1} << 20, true}, {512 * 1024, true}, {64 * 1024, false}};
    for (const auto& c : cases)
        EXPECT_EQ(mapped_blocks_while_holding(c.size), before + (c.mapped ? 1 : 0)) << c.size << " bytes";
}
#endif

} // namespace
} // namespace zelvo::os
