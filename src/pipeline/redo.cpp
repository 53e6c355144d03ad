/*
 * Implements the redo gate, the statistics passes and the per-entry redo of one call. redo_gate
 * validates the WHISPER_REDO group, decides from `redo` and `condition` whether a redo is asked
 * for, strips `redo` so that only the equations remain, and runs the first statistics pass. That
 * pass rounds only when no redo follows. When a redo follows, redo walks the dialog held in
 * `base`, evaluates the equations for each entry and turns the resulting tags into a decision with
 * redo_decision. A forced language that differs from the entry's own leads to a new transcription
 * and a replacement of the entry, after which the final rounding pass runs. check_redo_equations
 * runs the same group through rules::eqcheck before any audio work.
 */
#include "pipeline/redo.hpp"

#include <vector>

#include "audio/stats.hpp"
#include "cli/runvalues.hpp"
#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "rules/tag.hpp"

namespace veltrosan::pipeline {
namespace {

// Splits at every "=", keeping empty parts.
std::vector<std::string> split_at_equals(const std::string& tag) {
    // Starting with one empty part makes an empty tag give {""}, "a=" give {"a", ""} and "a=b=c"
    // give three parts.
    std::vector<std::string> parts(1);
    for (char c : tag) {
        if (c == '=')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Whether the group asks for a redo: `redo` given and not the boolean false itself (0, "" or null
// still ask for one), and a `condition` that is not the empty text.
bool asks_for_redo(const Map& group) {
    const Value* requested = group.find("redo");
    const Value* condition = group.find("condition");
    // Only the boolean false switches the redo off: a `redo` of 0 with a `condition` of "x" still
    // asks for one.
    const bool off = requested == nullptr || (requested->is_bool() && !requested->as_bool());
    // A `condition` that is present but not text, such as a number, counts as given.
    const bool no_condition = condition == nullptr || (condition->is_text() && condition->as_text().empty());
    return !off && !no_condition;
}

// The statistics pass: refills the call and speaker statistics from the dialog and keeps the main
// language; the speaker records are new, so the voice prints go back in.
void statistics(const Value& data, const Value& speakerdata, const Value& dialog, bool fixround,
                const Value& voiceprint) {
    // calcdialog refills the speaker records, so the voice prints are copied after it, not before.
    data.as_map().set("mainlanguage", audio::calcdialog(data, speakerdata, dialog, fixround));
    copy_voiceprints(voiceprint, speakerdata);
}

}  // namespace

void copy_voiceprints(const Value& voiceprint, const Value& speakerdata) {
    // Names in `voiceprint` without a speaker record are skipped, and existing records that it
    // does not name are left as they are.
    for (const auto& [name, embedding] : voiceprint.as_map()) {
        if (Value* record = speakerdata.as_map().find(name)) record->as_map().set("voiceprint", embedding);
    }
}

Value callrecord(const CallRecords& records) {
    // Each call draws a fresh uuid; the other parts are the Values handed in, so rules that tag
    // `base` reach the call's records.
    return Value::map({{"uuid", uuid4()},
                       {"tool", "veltrosan"},
                       {"project", cli::run_values().project},
                       {"origin", records.origin},
                       {"main", records.maindata},
                       {"call", records.data},
                       {"speaker", records.speakerdata},
                       {"dialog", records.dialog}});
}

void check_redo_equations(const Value& whisperredoconfig) {
    const Map& group = whisperredoconfig.as_map();
    // A group that asks for no redo has no equations to judge, so nothing is checked.
    if (!asks_for_redo(group)) return;
    // The equations are the group less `redo`, as the gate leaves them.
    Map equations;
    for (const auto& [name, text] : group) {
        if (name != "redo") equations.set(name, text);
    }
    // The record is built empty only for its keys (uuid, tool, project, origin, main, call,
    // speaker, dialog), the names the equations may refer to.
    rules::eqcheck("WHISPER_REDO", callrecord({}).as_map().keys(), true, true, Value(std::move(equations)));
}

RedoGate redo_gate(const Value& config, const Value& data, const Value& speakerdata, const Value& dialog,
                   const Value& voiceprint) {
    RedoGate gate;
    // checkconfig2 gives a pair; its second member is the validated group, an empty map when the
    // configuration has none.
    gate.whisperredoconfig = config::checkconfig2(config, "WHISPER_REDO", Value::map()).second;
    Map& group = gate.whisperredoconfig.as_map();
    // The decision is read before `redo` is erased, because asks_for_redo looks at that key.
    gate.scd = !asks_for_redo(group);
    // What is left is exactly the set of equations that redo later hands to eqcalculate.
    group.erase("redo");
    if (gate.scd) printft({Value("No Redo Requested")}, {.ident = 0, .level = 2});
    // fixround equals scd, so this pass rounds only when it is the last one; otherwise the pass at
    // the end of redo rounds.
    statistics(data, speakerdata, dialog, gate.scd, voiceprint);
    return gate;
}

RedoDecision redo_decision(const Value& tags, std::int64_t number, const std::string& mainlanguage) {
    const std::string n = std::to_string(number);
    const std::string no_redo = "Redo condition=False for Dialog " + n + ". No REDO";
    const std::string unknown = "Redo condition unkown for Dialog " + n + ". No REDO";
    const std::string forced_main =
        "Redo condition=True for Dialog " + n + " with most used language " + mainlanguage;
    // No tag at all means "no redo", printed one level less indented (ident 1) than the other
    // messages.
    if (tags.size() == 0) return {"", no_redo, 1};
    if (tags.size() > 1) failexit(5, Value("Redo must have only one non . TAG named condition"));

    // The name and the value are compared without regard to letter case.
    const std::vector<std::string> parts = split_at_equals(tags[0].as_text());
    const bool named_condition = unicode::lower(parts[0]) == "condition";
    if (parts.size() == 1)
        return named_condition ? RedoDecision{mainlanguage, forced_main} : RedoDecision{"", unknown};
    // "condition=a=b" (three parts) and "lang=de" (another name) both give "unknown" and no redo.
    if (parts.size() > 2 || !named_condition) return {"", unknown};
    const std::string value = unicode::lower(parts[1]);
    if (value == "true") return {mainlanguage, forced_main};
    if (value == "false") return {"", no_redo};
    // Any other value is taken as the language to force, in its original letter case:
    // "Condition=DE" forces "DE".
    return {parts[1], "Redo condition=" + parts[1] + " for Dialog " + n + ". REDO will apply"};
}

void redo(TranscriptionContext& ctx, const Value& base, const Value& whisperredoconfig,
          const Value& voiceprint) {
    const Value& data = base.at("call");
    const Value& speakerdata = base.at("speaker");
    const Value& dialog = base.at("dialog");
    Map& options = ctx.whispertranscribeconfig2.as_map();
    printft({Value("Starting Redo Process..")}, {.ident = 0, .level = 1});

    // The count is taken once; entries are replaced in place, never added or removed.
    const std::size_t count = dialog.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The snapshot keeps the entry's old fields readable while dialog[i] is overwritten with
        // the new entry built from them.
        const Value kept = dialog[i].deepcopy();
        // The equations get the zero-based index, while the message counts from 1: entry 0 is
        // "Dialog 1".
        const Value tags = rules::eqcalculate("WHISPER_REDO", base, kept.at("speaker").as_text(),
                                              static_cast<std::int64_t>(i), whisperredoconfig);
        const RedoDecision decision =
            redo_decision(tags, static_cast<std::int64_t>(i) + 1, data.at("mainlanguage").str());
        printft({Value(decision.message)}, {.ident = decision.ident, .level = 3});
        // No re-transcription when nothing is forced or when the first pass already heard the
        // forced language.
        if (decision.language.empty() || decision.language == kept.at("language").as_text()) continue;

        options.erase("language");
        // The forced language stays in the shared options afterwards; every later re-transcription
        // sets its own before it runs.
        options.set("language", decision.language);
        // The entry's first-pass prompt is reused; an empty prompt removes the option instead of
        // setting "".
        set_initial_prompt(options, kept.at("initial_prompt").as_text());
        print_progress(i + 1, count);
        const audio::TurnTranscription t = transcribe_piece(
            ctx, kept.at("start").number(), kept.at("end").number(), kept.at("channel").as_int());
        // A re-transcription without any segment leaves the entry as the first pass made it.
        if (t.durtotal.number() > 0) {
            // The rewritten entry keeps the old uuid, times, speaker and overlaps and adds
            // `forcelanguage`, giving 22 keys.
            dialog[i] = dialog_entry({kept.at("uuid"), kept.at("channel"), kept.at("start"), kept.at("end"),
                                      kept.at("speaker"), kept.at("overlap"), kept.at("initial_prompt")},
                                     t, decision.language);
        }
    }
    printft({Value("..Done")}, {.ident = 0, .level = 1});
    // The final pass always rounds and reads the rewritten dialog.
    statistics(data, speakerdata, dialog, true, voiceprint);
}

}  // namespace veltrosan::pipeline
