// Writes a starting corpus for the DOCX fuzzer into the folder given as argument: small DOCX
// archives with every compression method, a few broken ones, and bare document.xml texts.
#include "backend/extract/zip_writer.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder>\n";
        return 2;
    }
    using zelvo::test::ZipMethod;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::string xml = zelvo::test::document_xml_of({"Hello", "World &amp; more"}) +
                            "<w:tbl><w:tr><w:tc>cell</w:tc></w:tr></w:tbl><w:tab/>tail<w:pPr><w:pStyle/></w:pPr>";
    std::vector<std::string> seeds = {xml, "<w:t>unterminated", "</w:p></w:p><w:t>a</w:t"};
    for (ZipMethod method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd})
        seeds.push_back(zelvo::test::make_docx(xml, method));
    seeds.push_back(zelvo::test::make_zip({}));
    seeds.push_back(zelvo::test::make_zip({{"word/other.xml", "<w:t>x</w:t>", ZipMethod::deflate}}));
    std::string cut = zelvo::test::make_docx(xml, ZipMethod::deflate);
    seeds.push_back(cut.substr(0, cut.size() / 2));
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary);
        out << seeds[i];
    }
    return 0;
}
