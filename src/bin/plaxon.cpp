// `plaxon`, the command-line client.
#include "client/entry.hpp"

int main(int argc, char** argv) { return plaxon::client::client_main(argc, argv); }
