#include "pipeline/overlap.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/printplus.hpp"
#include "pipeline/diarize_channel.hpp"

namespace veltrosan::pipeline {

namespace {

// A stretch of a turn that survives the correction; the rules only ever move its end.
struct Piece {
    double start;
    double end;
    bool empty() const { return end == start; }
};

// One diarized turn and what is left of it, in the order the pieces were made.
struct TurnRecord {
    Value speaker;
    std::vector<Piece> cyc;
};

struct Margins {
    double allowed;
    double apply;
    double segmentmin;
};

void say(const std::string& text, int ident, int level) { printft({text}, {.ident = ident, .level = level}); }

// "number, start, end, length, speaker" and the suffix that names the event.
void resolution_line(std::size_t number, double start, double end, double length, const Value& speaker,
                     std::string_view suffix) {
    say(listing_head(number, start, end, length) + ", " + speaker.str() + std::string(suffix), 2, 4);
}

// Resolves the new turn against the turns already held. A piece split off either side is held
// until the pass that made it is over: off an earlier turn's piece until that turn's visit ends, off
// a piece of the new turn until the pass over the current earlier piece ends. Every piece split off
// meanwhile is kept, in the order it was made.
class Resolution {
public:
    Resolution(const Margins& m, std::size_t n, TurnRecord& turnnew) : m_(m), n_(n), turnnew_(turnnew) {}

    void against(TurnRecord& earlier, std::size_t position) {
        std::vector<Piece> tnnew;
        const std::size_t held = earlier.cyc.size();
        for (std::size_t e = 0; e < held; ++e) {
            std::vector<Piece> ttnnew;
            const std::size_t own = turnnew_.cyc.size();
            for (std::size_t k = 0; k < own; ++k) {
                pair(earlier.cyc[e], turnnew_.cyc[k], earlier.speaker, position, tnnew, ttnnew);
            }
            turnnew_.cyc.insert(turnnew_.cyc.end(), ttnnew.begin(), ttnnew.end());
        }
        earlier.cyc.insert(earlier.cyc.end(), tnnew.begin(), tnnew.end());
    }

private:
    // E belongs to the earlier turn, N to the new one. Of two overlapping pieces the later-starting
    // one keeps its span (on equal starts the earlier turn's piece is cut).
    void pair(Piece& e, Piece& nn, const Value& earlier_speaker, std::size_t p, std::vector<Piece>& tnnew,
              std::vector<Piece>& ttnnew) {
        if (e.empty() || nn.empty()) return;
        if (e.start <= nn.start && e.end > nn.start + m_.allowed) {
            const bool reaches_past = e.end >= nn.end;
            if (reaches_past && e.end - nn.end >= m_.segmentmin) {
                const Piece rest{nn.end - m_.apply, e.end};
                tnnew.push_back(rest);
                resolution_line(p, rest.start, rest.end, rest.end - rest.start, earlier_speaker,
                                " - SUB SEGMENT CREATED");
            }
            e.end = nn.start + m_.apply;
            resolution_line(p, e.start, e.end, e.end - e.start, earlier_speaker,
                            reaches_past ? " - SUB SEGMENT TRUNCATED" : " - SEGMENT TRUNCATED");
            if (nn.start - e.start < m_.segmentmin) {
                e.end = e.start;
                resolution_line(p, e.start, nn.start, nn.start - e.start, earlier_speaker,
                                reaches_past ? " - SUB SEGMENT REMOVED by SEGMENTMIN"
                                             : " - SEGMENT REMOVED by SEGMENTMIN");
            }
        } else if (nn.start < e.start && nn.end > e.start + m_.allowed) {
            const bool reaches_past = nn.end >= e.end + m_.allowed;
            if (reaches_past && nn.end - e.end >= m_.segmentmin) {
                const Piece rest{e.end - m_.apply, nn.end};
                ttnnew.push_back(rest);
                resolution_line(n_, rest.start, rest.end, rest.end - rest.start, turnnew_.speaker,
                                " - SUB SEGMENT CREATED");
            }
            nn.end = e.start + m_.apply;
            resolution_line(n_, nn.start, nn.end, nn.end - nn.start, turnnew_.speaker,
                            reaches_past ? " - SUB SEGMENT TRUNCATED" : " - SEGMENT TRUNCATED");
            if (e.start - nn.start < m_.segmentmin) {
                nn.end = nn.start;
                resolution_line(n_, nn.start, e.start, e.start - nn.start, turnnew_.speaker,
                                " - SEGMENT REMOVED by SEGMENTMIN");
            }
        }
    }

    const Margins& m_;
    std::size_t n_;
    TurnRecord& turnnew_;
};

std::string true_false(bool b) { return b ? "True" : "False"; }

}  // namespace

Value overlap_correction(std::int64_t cn, const Value& dziter, const Value& overlapconfig,
                         const Value& turn2) {
    const std::string channel = std::to_string(cn);
    say("Starting overlap Process Channel " + channel + "..", 0, 2);
    const bool dooverlap = overlapconfig.at("dooverlap").truthy();
    const Margins margins{overlapconfig.at("allowed").number(), overlapconfig.at("apply").number(),
                          overlapconfig.at("segmentmin").number()};

    std::vector<TurnRecord> itert;
    itert.reserve(dziter.size());
    std::size_t n = 0;
    for (const Value& turn : dziter.as_list()) {
        ++n;
        const double start = turn.at("start").number();
        const double end = turn.at("end").number();
        TurnRecord turnnew{turn.at("speaker"), {Piece{start, end}}};
        // A turn shorter than segmentmin is kept whole; later turns may still cut it.
        const bool too_short = end - start < margins.segmentmin;
        if (dooverlap && !too_short) {
            Resolution resolution(margins, n, turnnew);
            for (std::size_t p = 0; p < itert.size(); ++p) resolution.against(itert[p], p + 1);
        }
        itert.push_back(std::move(turnnew));
        if (too_short) {
            resolution_line(n, start, end, end - start, turn.at("speaker"), " - REMOVED by SEGMENTMIN");
        }
    }

    Value turn1 = Value::list();
    for (const TurnRecord& record : itert) {
        bool cont = false;
        for (const Piece& piece : record.cyc) {
            if (!(piece.end > piece.start)) continue;
            turn1.push_back(Value::map({{"start", piece.start},
                                        {"end", piece.end},
                                        {"channel", cn},
                                        {"speaker", record.speaker},
                                        {"cont", cont}}));
            cont = true;
        }
    }

    say("Number of Segments " + std::to_string(turn1.size()), 1, 3);
    say("Segments Detail:", 2, 4);
    std::size_t position = 0;
    for (const Value& piece : turn1.as_list()) {
        const double start = piece.at("start").as_float();
        const double end = piece.at("end").as_float();
        say(listing_head(++position, start, end, end - start) + ", " + channel + ", " +
                piece.at("speaker").str() + ", " + true_false(piece.at("cont").as_bool()),
            3, 4);
    }
    say("..overlap Process Done", 0, 2);

    for (const Value& piece : turn1.as_list()) turn2.push_back(piece);
    return turn1;
}

void sort_turns(const Value& turn2) {
    List& turns = turn2.as_list();
    std::stable_sort(turns.begin(), turns.end(), [](const Value& a, const Value& b) {
        return a.at("start").number() < b.at("start").number();
    });
}

}  // namespace veltrosan::pipeline
