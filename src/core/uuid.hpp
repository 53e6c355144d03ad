// Random version-4 UUIDs in canonical text form, from the system's random source.
#pragma once

#include <string>

namespace veltrosan {

std::string uuid4();

}  // namespace veltrosan
