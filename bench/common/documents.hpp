// Real-shaped documents for the upload benchmarks: prose, PDFs of many pages of text, DOCX
// archives (text alone, or text beside a stored picture as a real document of that size holds),
// a decompression bomb, and the multipart body that carries one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo::bench {

inline constexpr std::size_t kib = 1024;
// The largest file one upload carries: the body limit (2,097,152 bytes) counts the framing too.
inline constexpr std::size_t largest_upload = 2048 * kib - 4 * kib;

// Words drawn from a small vocabulary with sentence ends now and then: compresses about as well
// as real prose does, and gives the chunker break characters to find.
std::string prose(std::size_t bytes, std::uint64_t seed);

// Pages of 50 lines of ASCII prose, as many as fit in `bytes`.
std::string pdf_of_size(std::size_t bytes, std::uint64_t seed = 1);

// A DOCX of about `bytes` whose document.xml holds as much prose as compresses to that size.
std::string docx_of_size(std::size_t bytes);

// A DOCX of just under `file_bytes` holding about `text_bytes` of prose, filled up with a stored
// picture of random bytes (as a report with figures is).
std::string docx_with_text(std::size_t text_bytes, std::size_t file_bytes, std::uint64_t seed = 3);

// A DOCX of about `file_bytes` whose document.xml inflates to about `xml_bytes`: one paragraph
// again and again (deflate's best ratio), the rest of the archive a stored picture.
std::string bomb_docx(std::size_t xml_bytes, std::size_t file_bytes);

// The multipart/form-data body of one file field, and the Content-Type that names its boundary.
std::string multipart(const std::string& file_name, const std::string& bytes);
std::string multipart_content_type();

} // namespace zelvo::bench
