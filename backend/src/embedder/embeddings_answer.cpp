// One pass over an embeddings answer: our scanner for the usual shape, the JSON library's SAX
// reader from wherever the scanner stops; see embeddings_answer.hpp.
#include "embedder/embeddings_answer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>

namespace zelvo {

namespace {

// The nearest 32-bit float, overflowing to infinity as IEEE rounding does (a plain cast of a
// value beyond the float range is undefined).
float nearest_float(double value)
{
    double magnitude = std::fabs(value);
    if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
    // Half a unit in the last place above FLT_MAX still rounds down to it.
    constexpr double halfway_to_infinity = static_cast<double>(FLT_MAX) + 0x1p103;
    float rounded = magnitude < halfway_to_infinity ? FLT_MAX : std::numeric_limits<float>::infinity();
    return value < 0 ? -rounded : rounded;
}

// What the value being read is to the answer: the reader keeps a stack of the containers it is
// inside and, within the two kinds of object that matter, which key the next value belongs to.
enum class Frame { root_object, data_array, item_object, embedding_array, ignored };
enum class Key { other, data, index, embedding };

// The answer as the events of a JSON reading build it, whoever reads the text.
class Reader {
public:
    explicit Reader(bool first_item_only) : first_item_only_(first_item_only) {}

    EmbeddingsAnswer answer;

    void scalar() { other_value(); }
    void number_integer(std::int64_t value) { number(static_cast<double>(value), std::nullopt); }
    void number_unsigned(std::uint64_t value) { number(static_cast<double>(value), value); }
    void number_float(double value) { number(value, std::nullopt); }

    void start_object()
    {
        if (frames_.empty()) {
            answer.root_is_object = true;
            frames_.push_back(Frame::root_object);
        } else if (value_slot() == Slot::item) {
            answer.data->push_back({true, std::nullopt, std::nullopt});
            frames_.push_back(Frame::item_object);
        } else {
            other_value();
            frames_.push_back(Frame::ignored);
        }
    }

    void start_array()
    {
        const Slot slot = frames_.empty() ? Slot::none : value_slot();
        if (slot == Slot::data) {
            answer.data.emplace();
            frames_.push_back(Frame::data_array);
        } else if (slot == Slot::embedding) {
            // Vectors of one answer have one length, mostly: the last one's sizes the next, so no
            // vector ends with room it does not use.
            item().embedding.emplace().reserve(last_length_);
            frames_.push_back(Frame::embedding_array);
        } else {
            other_value();
            frames_.push_back(Frame::ignored);
        }
    }

    void end()
    {
        if (frames_.back() == Frame::embedding_array && item().embedding) last_length_ = item().embedding->size();
        frames_.pop_back();
    }

    void key(std::string_view name)
    {
        key_ = Key::other;
        if (frames_.back() == Frame::root_object && name == "data") key_ = Key::data;
        if (frames_.back() == Frame::item_object && name == "index") key_ = Key::index;
        if (frames_.back() == Frame::item_object && name == "embedding") key_ = Key::embedding;
    }

    // The vector that the numbers read now belong to, when the reading is inside an "embedding"
    // array: the scanner appends to it directly.
    Embedding* embedding_numbers()
    {
        return !frames_.empty() && frames_.back() == Frame::embedding_array ? &*item().embedding : nullptr;
    }

private:
    // Where the value that starts now goes.
    enum class Slot { none, data, index, embedding, item, skipped_item };

    Slot value_slot() const
    {
        switch (frames_.back()) {
        case Frame::root_object:
            return key_ == Key::data ? Slot::data : Slot::none;
        case Frame::data_array:
            return first_item_only_ && !answer.data->empty() ? Slot::skipped_item : Slot::item;
        case Frame::item_object:
            return key_ == Key::index ? Slot::index : key_ == Key::embedding ? Slot::embedding : Slot::none;
        case Frame::embedding_array:
        case Frame::ignored:
            return Slot::none;
        }
        return Slot::none;
    }

    EmbeddingsAnswer::Item& item() { return answer.data->back(); }

    // A value that is not what its place wants: "data" or "index" or "embedding" of the wrong
    // kind is as good as absent (and replaces an earlier one of the same key); an item that is
    // not an object still counts as an item.
    void other_value()
    {
        if (frames_.empty()) return;
        switch (value_slot()) {
        case Slot::data:
            answer.data.reset();
            break;
        case Slot::index:
            item().index.reset();
            break;
        case Slot::embedding:
            item().embedding.reset();
            break;
        case Slot::item:
            answer.data->emplace_back();
            break;
        case Slot::skipped_item:
        case Slot::none:
            break;
        }
    }

    void number(double value, std::optional<std::uint64_t> unsigned_value)
    {
        if (!frames_.empty() && frames_.back() == Frame::embedding_array) {
            item().embedding->push_back(nearest_float(value));
            return;
        }
        if (!frames_.empty() && value_slot() == Slot::index) {
            item().index = unsigned_value;
            return;
        }
        other_value();
    }

    bool first_item_only_;
    std::size_t last_length_ = 0;
    std::vector<Frame> frames_;
    Key key_ = Key::other;
};

// The JSON library's SAX events into the reader, the first `skip` of them left out: they belong
// to text the scanner has given the reader already, or to the set-up that stands for it.
class LibraryEvents {
public:
    using json = nlohmann::json;

    LibraryEvents(Reader& reader, std::size_t skip) : reader_(reader), skip_(skip) {}

    std::string error;

    bool null() { return pass() ? (reader_.scalar(), true) : true; }
    bool boolean(bool) { return pass() ? (reader_.scalar(), true) : true; }
    bool string(json::string_t&) { return pass() ? (reader_.scalar(), true) : true; }
    bool binary(json::binary_t&) { return pass() ? (reader_.scalar(), true) : true; }
    bool number_integer(json::number_integer_t value) { return pass() ? (reader_.number_integer(value), true) : true; }
    bool number_unsigned(json::number_unsigned_t value)
    {
        return pass() ? (reader_.number_unsigned(value), true) : true;
    }
    bool number_float(json::number_float_t value, const json::string_t&)
    {
        return pass() ? (reader_.number_float(value), true) : true;
    }
    bool start_object(std::size_t) { return pass() ? (reader_.start_object(), true) : true; }
    bool start_array(std::size_t) { return pass() ? (reader_.start_array(), true) : true; }
    bool end_object() { return pass() ? (reader_.end(), true) : true; }
    bool end_array() { return pass() ? (reader_.end(), true) : true; }
    bool key(json::string_t& name) { return pass() ? (reader_.key(name), true) : true; }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        error = e.what();
        return false;
    }

private:
    // False for an event that is left out.
    bool pass()
    {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }

    Reader& reader_;
    std::size_t skip_;
};

// The library's input once the scanner stops: the set-up text, the bytes kept since the token
// the library must begin with, the rest of the current piece, then the pieces still to come.
class ReplayInput : public std::streambuf {
public:
    ReplayInput(std::array<std::string_view, 3> first, const BodyPieces& more) : first_(first), more_(more) {}

protected:
    int_type underflow() override
    {
        for (;;) {
            std::optional<std::string_view> piece;
            if (next_first_ < first_.size()) {
                piece = first_[next_first_++];
            } else {
                piece = more_();
                if (!piece) return traits_type::eof();
            }
            if (piece->empty()) continue;
            // The library only reads; the const_cast is what std::streambuf's interface needs.
            char* begin = const_cast<char*>(piece->data());
            setg(begin, begin, begin + piece->size());
            return traits_type::to_int_type(*begin);
        }
    }

private:
    std::array<std::string_view, 3> first_;
    std::size_t next_first_ = 0;
    const BodyPieces& more_;
};

// Bytes of a JSON number's text (a superset; the grammar is checked apart).
constexpr std::array<bool, 256> number_bytes = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789+-.eE"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

struct Number {
    enum class Kind { unsigned_integer, integer, fraction } kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t integer_value = 0;
    double fraction_value = 0;
};

// The reading the JSON library gives for `text`, when text is one whole JSON number that it
// reads without an error or a detour: an unsigned or signed 64-bit integer, else a finite double
// rounded as strtod rounds. Anything else (not one number, an integer past 64 bits, a double
// out of range) is none, and left to the library.
std::optional<Number> read_number(std::string_view text)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end) return std::nullopt;
    const char* const digits = p;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        while (p < end && is_digit(*p))
            ++p;
    } else {
        return std::nullopt;
    }
    const char* const digits_end = p;
    bool fraction = false;
    if (p < end && *p == '.') {
        ++p;
        if (p == end || !is_digit(*p)) return std::nullopt;
        while (p < end && is_digit(*p))
            ++p;
        fraction = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return std::nullopt;
        while (p < end && is_digit(*p))
            ++p;
        fraction = true;
    }
    // More than one number's bytes (1-2, 01): the library reads them as two tokens.
    if (p != end) return std::nullopt;

    Number number{};
    if (fraction) {
        number.kind = Number::Kind::fraction;
        auto [stop, error] = std::from_chars(text.data(), end, number.fraction_value);
        if (error != std::errc() || stop != end || !std::isfinite(number.fraction_value)) return std::nullopt;
        return number;
    }
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d < digits_end; ++d) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude))
            return std::nullopt;
    }
    if (!negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.unsigned_value = magnitude;
        return number;
    }
    constexpr std::uint64_t most_negative = std::uint64_t(1) << 63;
    if (magnitude > most_negative) return std::nullopt;
    number.kind = Number::Kind::integer;
    // -0 is the integer 0, as strtoll reads it.
    number.integer_value =
        magnitude == most_negative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return number;
}

// A number of the usual form at `p`: whole before `end` and followed by a byte that is no part of
// a number, at most 19 digits when it is an integer, a finite double when not. Its value as a
// double (what the reader makes of any number inside a vector) and the byte after it; nullptr
// for anything else, which read_number then reads or leaves to the library.
const char* quick_number(const char* p, const char* const end, double& value)
{
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    if (p < end && *p == '0') {
        ++p;
    } else {
        while (p < end && is_digit(*p))
            ++p;
        if (p == digits) return nullptr;
    }
    const char* const digits_end = p;
    bool fraction = false;
    if (p < end && *p == '.') {
        const char* const first = ++p;
        while (p < end && is_digit(*p))
            ++p;
        if (p == first) return nullptr;
        fraction = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* const first = p;
        while (p < end && is_digit(*p))
            ++p;
        if (p == first) return nullptr;
        fraction = true;
    }
    if (p == end || number_bytes[static_cast<unsigned char>(*p)]) return nullptr;
    if (fraction) {
        auto [stop, error] = std::from_chars(start, p, value);
        if (error != std::errc() || stop != p || !std::isfinite(value)) return nullptr;
        return p;
    }
    if (digits_end - digits > 19) return nullptr;
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d < digits_end; ++d)
        magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
    // -0 is the integer 0, as strtoll reads it. Below -2^63 the library reads the text through
    // strtod, which rounds the magnitude as the conversion to double does.
    value = magnitude == 0 ? 0.0 : negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    return p;
}

// The scanner: a strict JSON reader of the usual shape over the pieces of a body, which hands
// the reading over to the library at the first token it does not take on.
//
// For the library to go on where the scanner stops, it must stand where it would stand had it
// read the body so far: the same containers open and the same next token expected, the same line
// and column, and the same "last read" text (the library's error texts quote everything read
// since the start of the last string or number token). So the scanner keeps, for the start of
// the last string or number token: its line and column, what was expected there, the containers
// then open, the bytes from there on and the events given since. The library then reads a short
// text that opens the same containers and expects the same, padded with blanks and line breaks to
// the same line and column, followed by the kept bytes and the rest of the body; the events of
// the set-up and of the kept bytes are left out, the reader has those already.
class Scanner {
public:
    Scanner(Reader& reader, const BodyPieces& next_piece) : reader_(reader), next_piece_(next_piece) {}

    boost::system::result<void, std::string> run()
    {
        if (!scan()) return hand_over();
        return {};
    }

private:
    // What the next token must be.
    enum class Expect {
        root_value,   // the whole body's value
        first_value,  // after '[': a value or ']'
        next_value,   // after ',' in an array
        member_value, // after ':'
        first_key,    // after '{': a key or '}'
        next_key,     // after ',' in an object
        colon,        // after a key
        after_value,  // ',' or the container's end; at the root, the end of the body
    };

    // The start of the last string or number token (see the class comment).
    struct Mark {
        std::uint64_t offset = 0;
        std::uint64_t lines = 0;
        std::uint64_t line_start = 0; // offset of the first byte of its line
        Expect expect = Expect::root_value;
        std::size_t depth = 0;
        std::size_t unchanged_depth = 0; // containers below this depth are still the ones then open
        std::vector<bool> closed;        // the containers closed since, from the innermost out
        std::size_t events = 0;
    };

    // ---- Bytes ----

    bool at_end() const { return p_ == end_; }
    std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(p_ - piece_.data()); }

    // The next piece; the bytes of this one from the mark on are kept first. False at the end.
    bool next_piece()
    {
        const std::uint64_t piece_end = base_ + piece_.size();
        if (mark_.offset < piece_end) {
            const std::size_t from = mark_.offset > base_ ? static_cast<std::size_t>(mark_.offset - base_) : 0;
            kept_.append(piece_.substr(from));
        }
        base_ = piece_end;
        piece_ = {};
        p_ = end_ = piece_.data();
        if (ended_) return false;
        while (auto piece = next_piece_()) {
            if (piece->empty()) continue;
            piece_ = *piece;
            p_ = piece_.data();
            end_ = p_ + piece_.size();
            return true;
        }
        ended_ = true;
        return false;
    }

    // Skips blanks; false at the end of the body.
    bool skip_blanks()
    {
        for (;;) {
            while (p_ < end_ && is_blank(*p_)) {
                if (*p_ == '\n') {
                    ++lines_;
                    line_start_ = offset() + 1;
                }
                ++p_;
            }
            if (p_ < end_) return true;
            if (!next_piece()) return false;
        }
    }

    void mark()
    {
        mark_.offset = offset();
        mark_.lines = lines_;
        mark_.line_start = line_start_;
        mark_.expect = expect_;
        mark_.depth = open_.size();
        mark_.unchanged_depth = open_.size();
        mark_.closed.clear();
        mark_.events = 0;
        kept_.clear();
    }

    // The bytes of a token from p_ while `belongs` holds, across pieces (copied only then).
    // `complete` is false when the body ends inside it.
    template <typename Belongs> std::string_view token(Belongs belongs, bool& complete)
    {
        const char* q = p_;
        while (q < end_ && belongs(*q))
            ++q;
        if (q < end_) {
            std::string_view text(p_, static_cast<std::size_t>(q - p_));
            p_ = q;
            complete = true;
            return text;
        }
        spill_.assign(p_, end_);
        p_ = end_;
        for (;;) {
            if (!next_piece()) {
                complete = false;
                return spill_;
            }
            q = p_;
            while (q < end_ && belongs(*q))
                ++q;
            spill_.append(p_, q);
            p_ = q;
            if (q < end_) {
                complete = true;
                return spill_;
            }
        }
    }

    // ---- Tokens ----

    // A number at p_ (the mark), given to the reader. False when the library must read it.
    bool number()
    {
        bool complete = false;
        std::string_view text = token([](char c) { return number_bytes[static_cast<unsigned char>(c)]; }, complete);
        auto read = complete ? read_number(text) : std::nullopt;
        if (!read) return false;
        ++mark_.events;
        if (Embedding* numbers = reader_.embedding_numbers()) {
            const double value = read->kind == Number::Kind::fraction  ? read->fraction_value
                                 : read->kind == Number::Kind::integer ? static_cast<double>(read->integer_value)
                                                                       : static_cast<double>(read->unsigned_value);
            numbers->push_back(nearest_float(value));
            return true;
        }
        switch (read->kind) {
        case Number::Kind::unsigned_integer:
            reader_.number_unsigned(read->unsigned_value);
            break;
        case Number::Kind::integer:
            reader_.number_integer(read->integer_value);
            break;
        case Number::Kind::fraction:
            reader_.number_float(read->fraction_value);
            break;
        }
        return true;
    }

    // A string at p_ (the mark, its opening quote), printable ASCII without escapes; its text in
    // `text`. False when the library must read it.
    bool string(std::string_view& text)
    {
        ++p_;
        if (p_ == end_ && !next_piece()) return false;
        bool complete = false;
        text = token(
            [](char c) {
                auto byte = static_cast<unsigned char>(c);
                return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
            },
            complete);
        if (!complete || *p_ != '"') return false;
        ++p_;
        ++mark_.events;
        return true;
    }

    // true, false or null at p_, given to the reader as a value. False when the library must
    // read it (from the mark before it).
    bool literal()
    {
        std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        for (char c : word) {
            if (p_ == end_ && !next_piece()) return false;
            if (*p_ != c) return false;
            ++p_;
        }
        ++mark_.events;
        reader_.scalar();
        return true;
    }

    // A container that opens at p_.
    void open(bool array)
    {
        ++p_;
        open_.push_back(array);
        ++mark_.events;
        if (array) {
            reader_.start_array();
            expect_ = Expect::first_value;
        } else {
            reader_.start_object();
            expect_ = Expect::first_key;
        }
    }

    void close()
    {
        if (open_.size() == mark_.unchanged_depth) {
            mark_.closed.push_back(open_.back());
            --mark_.unchanged_depth;
        }
        open_.pop_back();
        ++mark_.events;
        reader_.end();
        expect_ = Expect::after_value;
    }

    // Blanks and line breaks within the current piece (the usual layout between a vector's numbers).
    void skip_spaces_here()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n')) {
            if (*p_ == '\n') {
                ++lines_;
                line_start_ = offset() + 1;
            }
            ++p_;
        }
    }

    // The numbers of a vector from p_ (at a number), read in place one after another while each
    // lies whole within the piece, with what stands between them; the general loop goes on from
    // anything else. False when the library must take over.
    bool vector_numbers(Embedding& numbers)
    {
        for (;;) {
            mark();
            double value = 0;
            if (const char* stop = quick_number(p_, end_, value)) {
                p_ = stop;
                ++mark_.events;
                numbers.push_back(nearest_float(value));
            } else if (!number()) {
                return false;
            }
            expect_ = Expect::after_value;
            skip_spaces_here();
            if (p_ == end_ || *p_ != ',') return true;
            ++p_;
            expect_ = Expect::next_value;
            skip_spaces_here();
            if (p_ == end_ || (*p_ != '-' && !is_digit(*p_))) return true;
        }
    }

    // ---- Grammar ----

    // Reads while the body keeps to the usual shape. True when the body was read whole; false
    // where the library must take over (from the mark on).
    bool scan()
    {
        for (;;) {
            if (!skip_blanks()) return expect_ == Expect::after_value && open_.empty();
            const char c = *p_;
            switch (expect_) {
            case Expect::root_value:
            case Expect::first_value:
            case Expect::next_value:
            case Expect::member_value:
                if (c == ']' && expect_ == Expect::first_value) {
                    ++p_;
                    close();
                    break;
                }
                if (!value(c)) return false;
                break;
            case Expect::first_key:
            case Expect::next_key: {
                if (c == '}' && expect_ == Expect::first_key) {
                    ++p_;
                    close();
                    break;
                }
                if (c != '"') return false;
                mark();
                std::string_view name;
                if (!string(name)) return false;
                reader_.key(name);
                expect_ = Expect::colon;
                break;
            }
            case Expect::colon:
                if (c != ':') return false;
                ++p_;
                expect_ = Expect::member_value;
                break;
            case Expect::after_value:
                if (open_.empty()) return false; // the library decides what may follow the value
                if (c == ',') {
                    ++p_;
                    expect_ = open_.back() ? Expect::next_value : Expect::next_key;
                } else if (c == (open_.back() ? ']' : '}')) {
                    ++p_;
                    close();
                } else {
                    return false;
                }
                break;
            }
        }
    }

    // A value starting with c at p_.
    bool value(char c)
    {
        if (c == '-' || is_digit(c)) {
            if (Embedding* numbers = reader_.embedding_numbers()) return vector_numbers(*numbers);
            mark();
            if (!number()) return false;
            expect_ = Expect::after_value;
            return true;
        }
        switch (c) {
        case '"': {
            mark();
            std::string_view text;
            if (!string(text)) return false;
            reader_.scalar();
            break;
        }
        case 't':
        case 'f':
        case 'n':
            if (!literal()) return false;
            break;
        case '{':
            open(false);
            return true;
        case '[':
            open(true);
            return true;
        default:
            return false;
        }
        expect_ = Expect::after_value;
        return true;
    }

    // ---- Handing over ----

    // The text that brings the library to where it stood at the mark, and the events it gives.
    std::string set_up(std::size_t& events) const
    {
        std::vector<bool> then_open(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(mark_.unchanged_depth));
        then_open.insert(then_open.end(), mark_.closed.rbegin(), mark_.closed.rend());
        std::string text;
        events = 0;
        // Each container around the innermost one is open at a value: "[" or {"":.
        const std::size_t outer = then_open.empty() ? 0 : then_open.size() - 1;
        for (std::size_t i = 0; i < outer; ++i) {
            text += then_open[i] ? "[" : "{\"\":";
            events += then_open[i] ? 1 : 2;
        }
        // The innermost one at what was expected, in the order of Expect; none is open at the
        // root, and a string or number token never starts after a key or a value.
        constexpr std::pair<std::string_view, std::size_t> innermost[] = {
            {"", 0}, {"[", 1}, {"[0,", 2}, {"{\"\":", 2}, {"{", 1}, {"{\"\":0,", 3}, {"", 0}, {"", 0}};
        const auto& [opening, opening_events] = innermost[static_cast<std::size_t>(mark_.expect)];
        text += opening;
        events += opening_events;
        // Each part of the set-up is at most as long as the body's own text for it, so it fits
        // before the column when the mark is on the first line.
        const std::uint64_t column = mark_.offset - mark_.line_start;
        if (mark_.lines > 0) {
            text.append(static_cast<std::size_t>(mark_.lines), '\n');
            text.append(static_cast<std::size_t>(column), ' ');
        } else if (column > text.size()) {
            text.append(static_cast<std::size_t>(column) - text.size(), ' ');
        }
        return text;
    }

    boost::system::result<void, std::string> hand_over()
    {
        std::size_t set_up_events = 0;
        const std::string prefix = set_up(set_up_events);
        // The current piece from the mark on (all of it when the mark lies in an earlier piece;
        // none when the body has ended).
        std::string_view rest;
        if (!piece_.empty()) {
            const std::size_t from = mark_.offset > base_ ? static_cast<std::size_t>(mark_.offset - base_) : 0;
            rest = piece_.substr(from);
        }
        ReplayInput input({prefix, kept_, rest}, next_piece_);
        std::istream in(&input);
        LibraryEvents events(reader_, set_up_events + mark_.events);
        if (!nlohmann::json::sax_parse(in, &events)) return std::move(events.error);
        return {};
    }

    Reader& reader_;
    const BodyPieces& next_piece_;
    std::string_view piece_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::uint64_t base_ = 0; // offset of the current piece in the body
    bool ended_ = false;
    std::uint64_t lines_ = 0;
    std::uint64_t line_start_ = 0;
    Expect expect_ = Expect::root_value;
    std::vector<bool> open_; // the open containers, outermost first: true for an array
    Mark mark_;
    std::string kept_;  // the body's bytes from the mark up to the current piece
    std::string spill_; // a token that runs across pieces
};

boost::system::result<EmbeddingsAnswer, std::string> read_answer(const BodyPieces& next_piece, bool first_item_only)
{
    Reader reader(first_item_only);
    Scanner scanner(reader, next_piece);
    auto read = scanner.run();
    if (!read) return std::move(read.error());
    return std::move(reader.answer);
}

} // namespace

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::string_view body, bool first_item_only)
{
    bool given = false;
    BodyPieces whole = [&]() -> std::optional<std::string_view> {
        if (given) return std::nullopt;
        given = true;
        return body;
    };
    return read_answer(whole, first_item_only);
}

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::istream& body, bool first_item_only)
{
    std::string block(64 * 1024, '\0');
    BodyPieces blocks = [&]() -> std::optional<std::string_view> {
        body.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(body.gcount());
        if (got == 0) return std::nullopt;
        return std::string_view(block.data(), got);
    };
    return read_answer(blocks, first_item_only);
}

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(const BodyPieces& next_piece,
                                                                            bool first_item_only)
{
    return read_answer(next_piece, first_item_only);
}

} // namespace zelvo
