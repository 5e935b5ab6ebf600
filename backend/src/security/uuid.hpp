// Random version-4 UUIDs in hyphenated lower-case text: the ids of knowledge bases, documents,
// chunks, conversations and messages.
#pragma once

#include <string>

namespace zelvo::security {

std::string new_uuid_v4();

} // namespace zelvo::security
