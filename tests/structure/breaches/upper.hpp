// The part above: its include of the lower part is what it should be, but with the
// chain back up the three form a cycle.
#pragma once
#include "lower/store.hpp"
