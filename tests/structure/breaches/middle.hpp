// The middle of a chain of includes that comes back to where it started.
#pragma once
#include "upper.hpp"
