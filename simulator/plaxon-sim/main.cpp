// plaxon-sim: the simulator-control server, driven over JSON lines.
#include <string>
#include <vector>

#include "plaxon-sim/Server.hpp"

int main(int argc, char** argv) { return PlaxonSim::runServer(std::vector<std::string>(argv, argv + argc)); }
