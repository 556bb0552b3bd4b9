#pragma once

#include "platform.h"

#include <string>
#include <vector>

// The one line the program writes when workers run without the real time of their level:
// each group of workers that share what they run as and why, by index, then where to read on.
// Empty where every worker has its level. shortfalls[i] is worker i's.
std::string levelReport(const std::vector<platform::LevelShortfall> &shortfalls);
