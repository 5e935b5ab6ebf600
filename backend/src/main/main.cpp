// zelvo-backend: the local knowledge-base server on 127.0.0.1:8145. It takes no arguments and
// reads no input; it serves until the process is ended from outside.
#include "main/startup.hpp"
#include "os/os.hpp"

#include <csignal>

int main()
{
    // A reader of our standard output that goes away must not end the server; sockets are
    // written without SIGPIPE by Asio already.
    std::signal(SIGPIPE, SIG_IGN);
    zelvo::os::fix_allocator_thresholds();
    return zelvo::backend_main();
}
