// The plaxond program.
#include "daemon/main.hpp"

int main(int argc, char** argv) { return plaxon::daemon::daemon_main(argc, argv); }
