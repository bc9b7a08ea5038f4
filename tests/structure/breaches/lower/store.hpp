// A lower part that, through the middle one, ends up including the part that uses it.
#pragma once
#include "middle.hpp"
