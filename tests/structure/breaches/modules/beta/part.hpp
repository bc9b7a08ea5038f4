// A part of the beta module; nothing wrong here.
#pragma once
