// A library without the repl entry.
extern "C" int venmoorTestPlain() { return 0; }
