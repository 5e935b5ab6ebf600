// Version-4 UUIDs from libuuid's random generator.
#include "security/uuid.hpp"

#include <uuid/uuid.h>

namespace zelvo::security {

std::string new_uuid_v4()
{
    uuid_t u;
    uuid_generate_random(u);
    char text[37] = {};
    uuid_unparse_lower(u, text);
    return std::string(text, 36);
}

} // namespace zelvo::security
