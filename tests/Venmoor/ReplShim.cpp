// A repl shim for the tests: its entry returns 7 when given "seven".
#include <cstring>

extern "C" int QZReplServeSocket(const char* argument, const char* const*, int) {
  return argument && std::strcmp(argument, "seven") == 0 ? 7 : 3;
}
