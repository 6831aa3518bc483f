// The compact text form of a duration used in messages: the value in the largest of s, ms, µs and
// ns in which it is at least 1, with fraction digits only as far as they are not zero ("10s",
// "500ms", "1.5s", "0ns").
#pragma once

#include <chrono>
#include <string>

namespace ruvel {

std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace ruvel
