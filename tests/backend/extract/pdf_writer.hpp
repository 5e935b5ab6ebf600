// Writes small PDF files by hand for the extraction tests and the benchmark: one page per
// text, each drawn in the standard Helvetica font, with a correct cross-reference table.
#pragma once

#include <string>
#include <vector>

namespace zelvo::test {

// Each page holds its lines, top to bottom. Lines must not contain "(", ")" or "\".
std::string make_pdf(const std::vector<std::vector<std::string>>& pages);

} // namespace zelvo::test
