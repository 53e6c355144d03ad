// The statistics passes of a call and the redo: the WHISPER_REDO group decides whether any dialog
// entry may be transcribed again; its named equations then decide, entry by entry, whether the entry
// is transcribed again with a forced language and rewritten. Exactly the last statistics pass of a
// call rounds the entries' figures.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.hpp"
#include "pipeline/transcription.hpp"

namespace veltrosan::pipeline {

// The outcome of the redo gate.
struct RedoGate {
    Value whisperredoconfig;  // the group applied again, less `redo`: the equations of the redo
    bool scd = true;          // true when no redo is asked for
};

// The records of one call that the call record joins.
struct CallRecords {
    Value origin, maindata, data, speakerdata, dialog;
};

// The call record `base` the rules read and tag, as "$uuid", "$call", "$dialog", ...: a new uuid,
// the tool, the run's project and the call's live records.
Value callrecord(const CallRecords& records);

// Judges the equations of the validated WHISPER_REDO group while the configuration is read, when the
// group asks for a redo (as redo_gate decides): ends the run as the redo's evaluation would for
// every entry where the equations' text decides it (rules::eqcheck in the context of a turn and its
// speaker), so that a condition that cannot be read is refused before any audio work. What depends
// on the call's data is judged when the equations are evaluated.
void check_redo_equations(const Value& whisperredoconfig);

// The redo gate and the first statistics pass: applies the WHISPER_REDO group of `config` again,
// takes `redo` out of it (a redo is asked for unless it is the boolean false; absent counts as
// false) and asks for one only when `condition` is also a non-empty text; prints "No Redo
// Requested" otherwise. Then runs calcdialog over `dialog`, rounding the entries when no redo follows,
// stores the main language in data["mainlanguage"] and copies the voice prints into the speaker
// records.
RedoGate redo_gate(const Value& config, const Value& data, const Value& speakerdata, const Value& dialog,
                   const Value& voiceprint);

// Sets the `voiceprint` of every speaker record of `speakerdata` whose name `voiceprint` holds, in
// `voiceprint`'s order; speakers without a record get none.
void copy_voiceprints(const Value& voiceprint, const Value& speakerdata);

// What the redo tags of one entry decide: the forced language (empty: no re-transcription) and the
// message printed at level 3 with its indent.
struct RedoDecision {
    std::string language;
    std::string message;
    int ident = 2;
};

// Decides for dialog entry `number` (counted from 1) from the tag texts `tags` the redo equations
// gave it. `mainlanguage` is the call's main language, forced by a true condition. More than one tag
// ends the run with code 5.
RedoDecision redo_decision(const Value& tags, std::int64_t number, const std::string& mainlanguage);

// The redo, run when the gate asked for one: for every entry of base["dialog"] in order, evaluates
// the redo equations in the entry's speaker-and-turn context through `base`, and when they force a
// language other than the entry's own, transcribes the entry's piece again with that language and
// its first prompt and puts a rewritten 22-key entry (with `forcelanguage`) in its place, so later
// equations see it. Then runs the final, rounding statistics pass over base's call, speaker and
// dialog records, stores the main language and copies the voice prints again.
void redo(TranscriptionContext& ctx, const Value& base, const Value& whisperredoconfig,
          const Value& voiceprint);

}  // namespace veltrosan::pipeline
