// Where the nlohmann/json lexer stands in the text: an input iterator that records the furthest
// character read, so SAX handlers can name the line and column of what they reject.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace zelvo::json {

class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++()
    {
        ++at_;
        *furthest_ = at_;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** furthest_;
};

// " at line L column C" for the character just before `end` (the last one read), 1-based.
inline std::string position_text(std::string_view text, const char* end)
{
    const auto offset = static_cast<std::size_t>(end - text.data());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error at line 1, column 2:
// ..."; the bracketed id means nothing to a reader. Its few errors without a position (a number
// out of range) get one from `position`, the count of characters read.
inline std::string syntax_error_text(const std::string& what, std::string_view text, std::size_t position)
{
    std::string out = what;
    if (!out.empty() && out.front() == '[') {
        const auto close = out.find("] ");
        if (close != std::string::npos) out = out.substr(close + 2);
    }
    if (out.find(" line ") == std::string::npos)
        out += position_text(text, text.data() + std::min(position, text.size()));
    return out;
}

inline bool starts_with_bom(std::string_view text)
{
    return text.starts_with("\xEF\xBB\xBF");
}

} // namespace zelvo::json
