// Random version-4 UUIDs in hyphenated lower-case text: the ids of knowledge bases, documents,
// chunks, conversations, messages and permission rows, and the login tokens.
#pragma once

#include <string>

namespace zelvo::security {

std::string new_uuid_v4();

} // namespace zelvo::security
