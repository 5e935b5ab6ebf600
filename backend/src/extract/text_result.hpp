// The result of every extraction step: a text, or an error text. Both sides are strings, so
// they are always built through these two helpers rather than by conversion.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace zelvo {

using TextResult = boost::system::result<std::string, std::string>;

inline TextResult text_value(std::string text)
{
    return TextResult(boost::system::in_place_value, std::move(text));
}

inline TextResult text_error(std::string message)
{
    return TextResult(boost::system::in_place_error, std::move(message));
}

} // namespace zelvo
