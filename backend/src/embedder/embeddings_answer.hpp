// The reading of an embeddings answer body, straight into 32-bit floats, as its pieces arrive.
//
// A document's answer can hold tens of thousands of vectors of 1,536 numbers; building it as a
// JSON value first would cost several times the vectors themselves. Boost.JSON's incremental
// parser reads the pieces in the order they come, and the numbers of each "embedding" array are
// appended to its vector as they are read, so only the vectors and one piece are ever held.
//
// The reading is the one a JSON value gives: strict JSON (a leading UTF-8 byte-order mark
// skipped), every number read as the nearest double (integers exactly) and then as the nearest
// float, a key written twice in an object keeping its last value, a NUL byte after the value
// ending the text. One reading differs: a number whose exponent does not fit 32 bits (a fraction
// so small that it reads as 0) is refused by the parser. A body that is no JSON text fails with
// "parse error: ..." and the parser's reason.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

using Embedding = std::vector<float>;

struct EmbeddingsAnswer {
    struct Item {
        bool is_object = false;
        // An unsigned integer written without fraction or exponent; any other value is none.
        std::optional<std::uint64_t> index;
        // The numbers of an "embedding" array, in order (other elements left out); none when the
        // key is missing or its value is not an array.
        std::optional<Embedding> embedding;
    };

    bool root_is_object = false;
    // The items of the root object's "data" array; none when it is missing or not an array.
    std::optional<std::vector<Item>> data;
};

// One body's reading, fed piece by piece. With `first_item_only`, items after the first are
// checked as JSON but not kept (one question's answer needs data[0] only).
class EmbeddingsAnswerReader {
public:
    explicit EmbeddingsAnswerReader(bool first_item_only);
    ~EmbeddingsAnswerReader();
    EmbeddingsAnswerReader(const EmbeddingsAnswerReader&) = delete;
    EmbeddingsAnswerReader& operator=(const EmbeddingsAnswerReader&) = delete;

    // Reads the next piece of the body. False once the body is known to be no JSON text; later
    // pieces are then ignored.
    bool write(std::string_view piece);
    // The body is whole: its answer, or the parse error text.
    boost::system::result<EmbeddingsAnswer, std::string> finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A whole body's reading.
boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::string_view body,
                                                                            bool first_item_only);

} // namespace zelvo
