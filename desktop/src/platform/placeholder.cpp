// echo writes "ok" to the inherited standard output and ends at once.
#include "platform/placeholder.hpp"

namespace zelvo::platform {

boost::system::result<ChildProcess, std::string> start_placeholder_process()
{
    SpawnRequest request;
    request.program = "echo";
    request.search_path = true;
    request.args = {"ok"};
    return spawn_process(request);
}

} // namespace zelvo::platform
