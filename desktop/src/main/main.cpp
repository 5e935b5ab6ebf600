// zelvo-desktop: the desktop application that shows the page of zelvo-backend in its window and
// keeps the backend running.
#include "main/desktop_app.hpp"

int main()
{
    return zelvo::desktop::run_shell();
}
