// Writes ZIP archives byte by byte for the DOCX tests, the fuzz seeds and the benchmark, with
// entries stored, deflated, bzip2- or Zstandard-compressed (methods 0, 8, 12 and 93), so every
// road of the archive reader can be reached without an outside tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
    std::string name;
    std::string data;
    ZipMethod method = ZipMethod::deflate;
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// A DOCX archive holding only word/document.xml, written with the given method.
std::string make_docx(std::string_view document_xml, ZipMethod method = ZipMethod::deflate);

// A document.xml body of the given paragraphs, each one run with one w:t element.
std::string document_xml_of(const std::vector<std::string>& paragraphs);

std::uint32_t crc32_of(std::string_view data);

} // namespace zelvo::test
