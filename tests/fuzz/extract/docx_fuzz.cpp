// Fuzzes the DOCX road: arbitrary bytes as a ZIP archive through libarchive and the tag scan,
// and the same bytes as document.xml straight into the scan. Neither may crash, hang or grow
// without bound, whatever the input.
#include "extract/docx.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // A small limit keeps compressed bombs from exhausting the fuzzer's memory.
    const auto text = zelvo::docx_text(bytes, 1u << 20);
    if (text && text->size() > 2 * (std::size_t{1} << 20))
        std::abort(); // the scan adds at most one line feed per tag, so this is a fault

    const auto scanned = zelvo::scan_document_xml(bytes);
    if (scanned.size() > size) std::abort(); // every output byte is an input byte or replaces a whole end tag
    return 0;
}
