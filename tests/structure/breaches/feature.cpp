// Beast and a raw thread outside their places.
#include <boost/beast/core.hpp>
#include <thread>
void f() { std::thread([] {}).detach(); }
