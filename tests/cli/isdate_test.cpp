#include <gtest/gtest.h>

#include <string>

#include "cli_helpers.hpp"
#include "config/timezone.hpp"

using veltrosan::Value;
using veltrosan::config::isdate;
using veltrosan::config::UnknownTimeZone;

namespace {

struct DateCase {
    const char* text;
    const char* zone;
    const char* expected;  // nullptr: not a complete date
};

std::string shown(const Value& v) { return v.is_bool() ? std::string("false") : v.as_text(); }

}  // namespace

TEST(Isdate, ReadsDatesAndAttachesTheZone) {
    const DateCase cases[] = {
        {"2023-05-12", "UTC", "2023-05-12T00:00:00+00:00"},
        {"20230512", "UTC", "2023-05-12T00:00:00+00:00"},
        {"2023-05-12 10:20", "Europe/Berlin", "2023-05-12T10:20:00+02:00"},
        {"2023-01-12 10:20", "Europe/Berlin", "2023-01-12T10:20:00+01:00"},
        {"2023-05-12T10:20:30.5+02:00", "Europe/Berlin", "2023-05-12T10:20:30.500000+02:00"},
        // An offset of its own wins over the zone.
        {"2023-05-12T10:20:30Z", "Europe/Berlin", "2023-05-12T10:20:30+00:00"},
        {"2023-05-12 10:20 UTC", "Europe/Berlin", "2023-05-12T10:20:00+00:00"},
        {"2023-05-12T10:20:30-0330", "UTC", "2023-05-12T10:20:30-03:30"},
        {"2023-05-12T10:20:30.1234567+05:45", "UTC", "2023-05-12T10:20:30.123456+05:45"},
        // Other spellings of the same date.
        {"2024/01/15", "UTC", "2024-01-15T00:00:00+00:00"},
        {"2024.1.5", "UTC", "2024-01-05T00:00:00+00:00"},
        {"01/02/2024", "UTC", "2024-01-02T00:00:00+00:00"},  // month first
        {"15/01/2024", "UTC", "2024-01-15T00:00:00+00:00"},  // no month 15: day first
        {"15 Jan 2024", "UTC", "2024-01-15T00:00:00+00:00"},
        {"15-jan-2024", "UTC", "2024-01-15T00:00:00+00:00"},
        {"January 15, 2024", "UTC", "2024-01-15T00:00:00+00:00"},
        {"2024-01-15T102030", "UTC", "2024-01-15T10:20:30+00:00"},
        {"20240115103000", "UTC", "2024-01-15T10:30:00+00:00"},
        {" 2024-01-15 9:05:07 pm ", "UTC", "2024-01-15T21:05:07+00:00"},
        {"2024-02-29", "UTC", "2024-02-29T00:00:00+00:00"},
        {"2024-01-15", "Etc/GMT+5", "2024-01-15T00:00:00-05:00"},
        // Forms recorders write into file names; two-digit years 00-68 are 20xx, 69-99 19xx.
        {"20240115-102030", "UTC", "2024-01-15T10:20:30+00:00"},
        {"20240115 102030", "UTC", "2024-01-15T10:20:30+00:00"},
        {"2024-01-15 1020", "Europe/Berlin", "2024-01-15T10:20:00+01:00"},
        {"2024-01-15T10", "UTC", "2024-01-15T10:00:00+00:00"},
        {"2024-01-15T10Z", "Europe/Berlin", "2024-01-15T10:00:00+00:00"},
        {"15.01.24", "UTC", "2024-01-15T00:00:00+00:00"},
        {"15Jan2024", "UTC", "2024-01-15T00:00:00+00:00"},
        {"15-Jan-24", "UTC", "2024-01-15T00:00:00+00:00"},
        {"01/02/68", "UTC", "2068-01-02T00:00:00+00:00"},
        {"31.12.69 23:59", "UTC", "1969-12-31T23:59:00+00:00"},
        {"1Feb00", "UTC", "2000-02-01T00:00:00+00:00"},
        // Offsets with seconds from the zone's early history.
        {"1850-01-01", "Europe/Berlin", "1850-01-01T00:00:00+00:53:28"},
        // No complete date.
        {"12:30", "UTC", nullptr},
        {"agent", "UTC", nullptr},
        {"2023-02-30", "UTC", nullptr},
        {"2023-02-29", "UTC", nullptr},
        {"", "UTC", nullptr},
        {"2024-13-45", "UTC", nullptr},
        {"2024-03", "UTC", nullptr},
        {"2024", "UTC", nullptr},
        {"0000-01-01", "UTC", nullptr},
        {"2024-01-15 24:00", "UTC", nullptr},
        {"2024-01-15 10:60", "UTC", nullptr},
        {"2024-01-15 junk", "UTC", nullptr},
        {"2024-01-15+25:00", "UTC", nullptr},
        {"99999999999999999999", "UTC", nullptr},
        {"2024-01/15", "UTC", nullptr},
        {"15.01.2", "UTC", nullptr},
        {"15.01.202", "UTC", nullptr},
        {"30.02.24", "UTC", nullptr},
        {"15Jan", "UTC", nullptr},
        {"20240115-1020", "UTC", nullptr},  // a hyphen and four digits could be an offset
        {"20240115-102090", "UTC", nullptr},
        {"2024-01-15T25", "UTC", nullptr},
    };
    for (const auto& c : cases) {
        Value got = isdate(c.text, c.zone);
        EXPECT_EQ(shown(got), c.expected ? c.expected : "false") << "'" << c.text << "' in " << c.zone;
        if (!c.expected) {
            EXPECT_TRUE(got.is_bool() && !got.as_bool()) << c.text;
        }
    }
}

TEST(Isdate, MissingDayIsIncompleteWhateverToday) {
    // Completeness is a property of the text alone; a month without its day never counts.
    for (const char* text : {"2024-03", "2024-01", "March 2024", "2024/1"}) {
        EXPECT_EQ(isdate(text, "UTC"), Value(false)) << text;
    }
}

TEST(Isdate, SkippedAndRepeatedHoursTakeTheOffsetBeforeTheChange) {
    // 2023-03-26 02:00 did not exist in Berlin; 2023-10-29 02:00-03:00 came twice.
    EXPECT_EQ(isdate("2023-03-26 02:30", "Europe/Berlin"), Value("2023-03-26T02:30:00+01:00"));
    EXPECT_EQ(isdate("2023-03-26 03:30", "Europe/Berlin"), Value("2023-03-26T03:30:00+02:00"));
    EXPECT_EQ(isdate("2023-10-29 02:30", "Europe/Berlin"), Value("2023-10-29T02:30:00+02:00"));
    EXPECT_EQ(isdate("2023-10-29 03:00", "Europe/Berlin"), Value("2023-10-29T03:00:00+01:00"));
    // New York: gap at 02:00 in March, overlap at 01:00 in November.
    EXPECT_EQ(isdate("2023-03-12 02:30", "America/New_York"), Value("2023-03-12T02:30:00-05:00"));
    EXPECT_EQ(isdate("2023-11-05 01:30", "America/New_York"), Value("2023-11-05T01:30:00-04:00"));
}

TEST(Isdate, MalformedZoneKeysAreNoDateUnknownOnesFail) {
    // Keys that could reach a file outside the zone database are refused before any look-up.
    for (const char* key :
         {"/etc/passwd", "../zoneinfo/UTC", "Europe/../UTC", "Europe//Berlin", "Europe/Berlin/", "./UTC",
          "-UTC", "Europe/Ber lin", "Europe\\Berlin", "UTC:00"}) {
        EXPECT_EQ(isdate("2023-05-12", key), Value(false)) << key;
    }
    // A well-formed key that names no zone is the caller's problem, even for a text with an offset.
    EXPECT_THROW(isdate("2023-05-12", "europe/berlin"), UnknownTimeZone);
    EXPECT_THROW(isdate("2023-05-12", "Nowhere/City"), UnknownTimeZone);
    EXPECT_THROW(isdate("2023-05-12T10:00+01:00", "Nowhere/City"), UnknownTimeZone);
    EXPECT_THROW(isdate("agent", "Nowhere/City"), UnknownTimeZone);
}

TEST(Isdate, EmptyZoneIsTheMachinesLocalZone) {
    // Through the program: no -t, the zone comes from TZ.
    veltrosan::testing::TempDir dir;
    dir.write("L01_A_C_2023-05-12 10:20.wav", "");
    std::filesystem::create_directory(dir.file("out"));
    auto r = veltrosan::testing::run_driver({"L01_A_C_2023-05-12 10:20.wav", "out"}, dir.path(),
                                            {"TZ=Europe/Berlin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(veltrosan::testing::list_dir(dir.file("out")),
              std::vector<std::string>{"L01_A_C_2023-05-12T10:20:00+02:00_0.bvx"});
}
