// Test support: what AudioReader says of a file whose stream breaks off with frames after the break.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audioio.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// A file whose stream breaks off after `frames` frames, `left` the bytes after the frames before the
// break; `bytes` the whole file.
struct Broken {
    std::string name;
    std::string bytes;
    std::int64_t frames;
    std::size_t left;
    std::string reason;
};

// Writes each file into `dir` and expects the reader to refuse it, naming the break.
inline void expect_broken(const TempDir& dir, const std::vector<Broken>& cases) {
    for (const Broken& c : cases) {
        dir.write(c.name, c.bytes);
        try {
            const audio::AudioReader reader(dir.file(c.name));
            ADD_FAILURE() << c.name << " was read: " << reader.frames() << " frames";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "audio file " + dir.file(c.name) + " breaks off after " +
                                                 std::to_string(c.frames) + " frames (" + c.reason +
                                                 ") with " + std::to_string(c.left) + " bytes left");
        }
    }
}

}  // namespace veltrosan::testing
