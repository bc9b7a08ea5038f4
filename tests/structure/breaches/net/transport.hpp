// A transport header that reaches into the root.
#include "error.hpp"
