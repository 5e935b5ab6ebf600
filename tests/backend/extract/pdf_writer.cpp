/*
 * Builds a complete PDF in memory from lines of text. Each page becomes a page object plus a
 * content stream, and objects are numbered in the order they are pushed. Each object's byte offset
 * is recorded as it is appended, so the cross-reference table and startxref point at them exactly.
 * For two pages that gives seven objects, a Kids array of "4 0 R 6 0 R " and a trailer /Size of 8.
 */
#include "backend/extract/pdf_writer.hpp"

#include <cstdio>

namespace zelvo::test {

std::string make_pdf(const std::vector<std::vector<std::string>>& pages)
{
    // Objects: 1 catalog, 2 page tree, 3 font, then per page i: 4 + 2i page, 5 + 2i contents.
    std::vector<std::string> objects;
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Each page's text starts 40 points from the left and 800 from the bottom, in font F1 at
        // size 11, and T* moves 14 points down after each line.
        std::string content = "BT /F1 11 Tf 14 TL 40 800 Td\n";
        for (const auto& line : pages[i])
            content += "(" + line + ") Tj T*\n";
        content += "ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[21];
        // Each entry is exactly 20 bytes, ten-digit offset included, and the 21-byte buffer leaves
        // room for the terminating null.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace zelvo::test
