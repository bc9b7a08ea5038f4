// A primitive that reads the environment itself.
#include <cstdlib>
const char* v = std::getenv("X");
