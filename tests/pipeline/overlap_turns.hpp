// Turn lists for the diarization-record and overlap-correction tests, written as a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace overlaptest {

struct Turn {
    double start;
    double end;
    std::string speaker;
};

// The turns as a channel's turn list: {speaker, start, end, channel} maps.
inline veltrosan::Value turn_list(std::int64_t cn, const std::vector<Turn>& turns) {
    veltrosan::Value list = veltrosan::Value::list();
    for (const Turn& t : turns) {
        list.push_back(veltrosan::Value::map(
            {{"speaker", t.speaker}, {"start", t.start}, {"end", t.end}, {"channel", cn}}));
    }
    return list;
}

}  // namespace overlaptest
