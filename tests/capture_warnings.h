// A stand-in for the system log in unit tests: warnings are kept in a list.
#ifndef CAPTURE_WARNINGS_H
#define CAPTURE_WARNINGS_H

#include "sampler.h"

#include <string>
#include <vector>

extern std::vector<std::string> captured_warnings;

#endif
