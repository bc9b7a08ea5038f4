// One module reaching into another's parts.
#include "modules/beta/part.hpp"
