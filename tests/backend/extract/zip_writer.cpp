/*
 * Builds ZIP archives in memory. Each entry's data is compressed with the method it names and
 * written as a local header followed by the packed bytes. A matching central-directory record is
 * collected separately and appended after the last entry, followed by the end record that points
 * back to it. The CRC and the uncompressed size describe the original data, whatever the method.
 * make_docx and document_xml_of sit on top of make_zip to produce minimal Word documents.
 */
#include "backend/extract/zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace zelvo::test {

namespace {

// Fields are little-endian, low byte first: put16 with 0x0800 appends the bytes 0x00 and then
// 0x08.
void put16(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string deflate_raw(std::string_view data)
{
    // Window bits of -15 ask zlib for raw deflate with no zlib header or trailer, which is what
    // method 8 holds. The output buffer is sized by deflateBound so that a single Z_FINISH call
    // can finish the stream.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string bzip2_compress(std::string_view data)
{
    // size starts as the buffer capacity and is overwritten by the library with the number of
    // bytes actually produced.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(size);
    return out;
}

std::string zstd_compress(std::string_view data)
{
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
    out.resize(size);
    return out;
}

// Stored entries are copied unchanged, and an enum value outside the four methods falls out of the
// switch and throws.
std::string compress(const ZipEntry& entry)
{
    switch (entry.method) {
    case ZipMethod::stored:
        return entry.data;
    case ZipMethod::deflate:
        return deflate_raw(entry.data);
    case ZipMethod::bzip2:
        return bzip2_compress(entry.data);
    case ZipMethod::zstd:
        return zstd_compress(entry.data);
    }
    throw std::logic_error("zip method");
}

std::uint16_t version_needed(ZipMethod method)
{
    switch (method) {
    case ZipMethod::bzip2:
        return 46;
    case ZipMethod::zstd:
        return 63;
    default:
        return 20;
    }
}

} // namespace

std::uint32_t crc32_of(std::string_view data)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string make_zip(const std::vector<ZipEntry>& entries)
{
    constexpr std::uint32_t dos_time = 0, dos_date = (45u << 9) | (1u << 5) | 1u; // 2025-01-01
    std::string archive, directory;
    for (const auto& entry : entries) {
        const std::string packed = compress(entry);
        const std::uint32_t crc = crc32_of(entry.data);
        // The offset is taken before the local header is written, so the directory record points
        // at that header's signature.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const auto method = static_cast<std::uint16_t>(entry.method);
        put32(archive, 0x04034b50);
        put16(archive, version_needed(entry.method));
        put16(archive, 0x0800); // UTF-8 names
        put16(archive, method);
        put16(archive, dos_time);
        put16(archive, dos_date);
        put32(archive, crc);
        put32(archive, static_cast<std::uint32_t>(packed.size()));
        put32(archive, static_cast<std::uint32_t>(entry.data.size()));
        // The name length comes next, then a zero extra-field length, and the name follows right
        // after.
        put16(archive, static_cast<std::uint32_t>(entry.name.size()));
        put16(archive, 0);
        archive += entry.name;
        archive += packed;

        // The directory record repeats the local header's method, CRC, sizes and name, so the two
        // agree however the archive is read.
        put32(directory, 0x02014b50);
        put16(directory, 0x031E); // made by: Unix, 3.0
        put16(directory, version_needed(entry.method));
        put16(directory, 0x0800);
        put16(directory, method);
        put16(directory, dos_time);
        put16(directory, dos_date);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(packed.size()));
        put32(directory, static_cast<std::uint32_t>(entry.data.size()));
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0100644u << 16);
        put32(directory, offset);
        directory += entry.name;
    }
    // The directory starts where the last entry's data ends.
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    // Two zero disk numbers come first, then the entry count twice (this disk and total), the
    // directory's size and offset, and a zero comment length.
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, 0);
    return archive;
}

std::string make_docx(std::string_view document_xml, ZipMethod method)
{
    // Only word/document.xml uses the given method, and the content-types entry is always
    // deflated.
    return make_zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", ZipMethod::deflate},
                     {"word/document.xml", std::string(document_xml), method}});
}

std::string document_xml_of(const std::vector<std::string>& paragraphs)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                      "<w:body>";
    for (const auto& text : paragraphs)
        xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
    xml += "</w:body></w:document>";
    return xml;
}

} // namespace zelvo::test
