// The reading of an embeddings answer body in one pass, straight into 32-bit floats.
//
// A document's answer can hold tens of thousands of vectors of 1,536 numbers; building it as a
// JSON value first would cost several times the vectors themselves, and even one question's
// answer is read faster this way. The reading is the one a JSON value gives: the same grammar and
// parse error texts, and a key written twice in an object keeps its last value.
//
// Answers of the usual shape (ASCII strings without escapes, numbers of up to 64-bit integers
// or finite doubles) are read by a scanner of our own, numbers through std::from_chars: the JSON
// library reads a number byte by byte and then through strtod, several times slower. At anything
// else, an error included, the JSON library reads the rest of the body from the token where the
// scanner stopped, set up so that it stands where it would stand had it read the whole body
// itself; its texts, its positions and its readings are then the ones it gives for the body.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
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

// Reads `body`. With `first_item_only`, items after the first are checked as JSON but not kept
// (one question's answer needs data[0] only). Error: the JSON parse error text.
boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::string_view body,
                                                                            bool first_item_only);
// The same, reading the body as it arrives (the stream may block for the next piece).
boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::istream& body, bool first_item_only);

// The next piece of a body that arrives in pieces, valid until the following call; none at the
// end of the body, and again on every later call. It may block until the piece is there.
using BodyPieces = std::function<std::optional<std::string_view>()>;
boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(const BodyPieces& next_piece,
                                                                            bool first_item_only);

} // namespace zelvo
