// Date checking for input naming: reads a date text leniently, requires a complete calendar date
// (year, month and day written in the text) and gives it back as ISO 8601 text with a UTC offset,
// taking the offset from an IANA time zone (or the machine's local zone) when the text has none.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace veltrosan::config {

// A well-formed zone key that names no zone of the zone database. isdate lets it escape to its
// caller: a wrong zone option is a user error that must not pass as "no date".
class UnknownTimeZone : public std::runtime_error {
public:
    explicit UnknownTimeZone(const std::string& key);
};

// The ISO 8601 text of `datestr` (YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM[:SS]), or the boolean false
// when the text is no complete date or `timezone` is no well-formed zone key. An empty `timezone`
// means the machine's local zone. A date without its own offset keeps its wall-clock time and takes
// the zone's offset; in a skipped or repeated hour, the offset in force before the change.
// Throws UnknownTimeZone for a well-formed key that names no zone, whatever `datestr` holds.
Value isdate(std::string_view datestr, std::string_view timezone);

}  // namespace veltrosan::config
