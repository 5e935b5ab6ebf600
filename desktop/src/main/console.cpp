// One lock for both streams keeps the order of lines across them as they were written.
#include "main/console.hpp"

#include <cstdio>
#include <mutex>

namespace zelvo::desktop {
namespace {

std::mutex& console_mutex()
{
    static std::mutex* m = new std::mutex; // also used by threads still running at exit
    return *m;
}

void write_line(std::FILE* stream, std::string_view line)
{
    std::lock_guard lock(console_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

void write_out_line(std::string_view line)
{
    write_line(stdout, line);
}
void write_err_line(std::string_view line)
{
    write_line(stderr, line);
}

} // namespace zelvo::desktop
