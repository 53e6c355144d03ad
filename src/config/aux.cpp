#include "config/aux.hpp"

#include <cstddef>
#include <vector>

namespace veltrosan::config {
namespace {

// One bracket pattern: `open`, a run of characters other than `stop` (at least `min_run` of them),
// then `close`. The run is greedy and backtracks, so when `close` differs from `stop` the match
// ends at the last `close` before the next `stop`. Brackets are ASCII, so scanning bytes of UTF-8
// text finds the same matches as scanning characters.
struct BracketPattern {
    char open;
    char stop;
    char close;
    std::size_t min_run;
};

// Leftmost match, then every further non-overlapping match from left to right; the content of the
// first match and the text with all matches removed. Linear in the length of the text.
SplitName split_suffix(std::string_view s, const BracketPattern& p) {
    const std::size_t n = s.size();
    // next_stop[i]: first position >= i holding `stop`, or n.
    std::vector<std::size_t> next_stop(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_stop[i] = s[i] == p.stop ? i : next_stop[i + 1];
    // last_close[j]: last position < j holding `close`, or n when there is none.
    std::vector<std::size_t> last_close(n + 1, n);
    for (std::size_t j = 1; j <= n; ++j) last_close[j] = s[j - 1] == p.close ? j - 1 : last_close[j - 1];

    SplitName out;
    std::size_t pos = 0;
    std::size_t kept_from = 0;
    while (pos < n) {
        std::size_t open = s.find(p.open, pos);
        if (open == std::string_view::npos) break;
        const std::size_t k = next_stop[open + 1];
        std::size_t end = n;
        if (p.close == p.stop) {
            end = k;
        } else if (last_close[k] != n && last_close[k] > open) {
            end = last_close[k];
        }
        if (end == n || end - open - 1 < p.min_run) {
            pos = open + 1;
            continue;
        }
        if (!out.suffix) out.suffix = std::string(s.substr(open + 1, end - open - 1));
        out.rest.append(s.substr(kept_from, open - kept_from));
        kept_from = end + 1;
        pos = end + 1;
    }
    out.rest.append(s.substr(kept_from));
    return out;
}

}  // namespace

SplitName getindex(std::string_view origstr) { return split_suffix(origstr, {'[', ']', ']', 0}); }

SplitName getpar(std::string_view origstr) { return split_suffix(origstr, {'(', ']', ')', 0}); }

SplitName getoper(std::string_view origstr) {
    if (origstr.ends_with("{}")) {
        return {std::string(origstr.substr(0, origstr.size() - 2)), std::string()};
    }
    return split_suffix(origstr, {'{', '}', '}', 1});
}

}  // namespace veltrosan::config
