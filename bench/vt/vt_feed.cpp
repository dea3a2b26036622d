// Terminal model throughput on a recorded stream: feeds FILE to a fresh
// terminal in pty-sized chunks, LF turned into CR LF as a pty's output
// processing does, and prints the model's rate per second of its own CPU
// time (the machine is shared) and the resident memory added.
//   vt_feed FILE [ROWS COLS [CHUNK]]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "vt/terminal.hpp"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vt_feed FILE [ROWS COLS [CHUNK]]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vt_feed: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string data;
  data.reserve(raw.size() + raw.size() / 50);
  for (char c : raw) {
    if (c == '\n') data.push_back('\r');
    data.push_back(c);
  }
  const int rows = argc > 3 ? std::atoi(argv[2]) : 50;
  const int cols = argc > 3 ? std::atoi(argv[3]) : 200;
  const size_t chunk = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 16384;
  const long before = rss_kib();
  auto t = plaxon::vt::Terminal::create(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  if (!t) return 1;
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double start = cpu();
  for (size_t i = 0; i < data.size(); i += chunk) t->feed(std::string_view(data).substr(i, chunk));
  const double secs = cpu() - start;
  std::printf("model %.1f MB/s (%zu bytes in %.3f CPU s), %ld KiB resident after, scrollback %llu rows\n",
              static_cast<double>(data.size()) / secs / 1e6, data.size(), secs, rss_kib() - before,
              static_cast<unsigned long long>(t->scrollback_rows()));
  return 0;
}
