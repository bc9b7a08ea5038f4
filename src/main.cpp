/*
 * Passes the command line to run_async_main, whose result becomes the exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return gpuz::run_async_main(argc, argv); }
