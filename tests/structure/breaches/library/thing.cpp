// A library leaning on a command module.
#include "modules/alpha.hpp"
