// Word handling shared by the equation module's sources (not for other modules): splitting at a
// separator keeping empty pieces, and upper-casing of operator words.
#pragma once

#include <string>
#include <vector>

namespace veltrosan::rules::detail {

// "a..b" at '.' gives "a", "", "b"; the empty text gives one empty piece.
inline std::vector<std::string> split_all(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Operator and marker words are ASCII, so only ASCII letters need folding.
inline std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace veltrosan::rules::detail
