// Test support: a file as the reader reads it, its columns and warnings, with the processor time
// this thread spent reading it, for tests that guard against a cost growing faster than the file.
#pragma once

#include <string>
#include <vector>

#include "audio/audioio.hpp"
#include "support/cputime.hpp"

namespace veltrosan::testing {

struct TimedReading {
    std::vector<std::vector<float>> columns;
    std::vector<std::string> warnings;
    double seconds = 0.0;
};

inline TimedReading timed_reading(const std::string& path) {
    TimedReading reading;
    reading.seconds = thread_cpu_seconds([&] {
        const audio::AudioReader reader(path);
        reading.columns = reader.columns();
        reading.warnings = reader.warnings();
    });
    return reading;
}

}  // namespace veltrosan::testing
