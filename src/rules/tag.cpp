// Named equations over a call record and the tags they give the call, its speakers and its turns.
#include "rules/tag.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/aux.hpp"
#include "console/printplus.hpp"

namespace veltrosan::rules {

namespace {

// The context of one evaluation: the data its equations read and the store entries that name the
// current speaker and turn.
struct Context {
    Value datastruct = Value::map();
    Value store = Value::map();
};

// The dialog entries of one speaker, the entries themselves, and the place of turn `ndial` among
// them (0 when that turn is not one of them).
struct SpeakerEntries {
    Value entries = Value::list();
    std::int64_t place = 0;
};

SpeakerEntries entries_of(const List& dialog, const Value& speaker, std::int64_t ndial) {
    SpeakerEntries out;
    std::int64_t counter = 0;
    for (std::size_t i = 0; i < dialog.size(); ++i) {
        if (!(dialog[i].at("speaker") == speaker)) continue;
        out.entries.push_back(dialog[i]);
        if (static_cast<std::int64_t>(i) == ndial) out.place = counter;
        ++counter;
    }
    return out;
}

// The speakers' dialog entries for the turn level, gathered in one pass at the first turn: gathering
// them for every turn made tagging quadratic in the turns. A text speaker equals exactly the same
// text, so its list is found by its text; any other speaker value follows the cross-kind equality
// and is gathered for its turn alone. The equations only read these lists, and tags written into
// earlier turns show through them, since they hold the dialog's own entries.
class TurnSpeakers {
public:
    explicit TurnSpeakers(Value dialog) : dialog_(std::move(dialog)) {}

    SpeakerEntries of(std::int64_t ndial) {
        const List& dialog = dialog_.as_list();
        if (!gathered_) gather(dialog);
        const Value& speaker = dialog.at(static_cast<std::size_t>(ndial)).at("speaker");
        if (!speaker.is_text()) return entries_of(dialog, speaker, ndial);
        return {lists_.at(speaker.as_text()), places_[static_cast<std::size_t>(ndial)]};
    }

private:
    void gather(const List& dialog) {
        gathered_ = true;
        places_.resize(dialog.size());
        for (std::size_t i = 0; i < dialog.size(); ++i) {
            const Value& speaker = dialog[i].at("speaker");
            if (!speaker.is_text()) continue;
            auto [it, fresh] = lists_.try_emplace(speaker.as_text(), Value());
            if (fresh) it->second = Value::list();
            places_[i] = static_cast<std::int64_t>(it->second.size());
            it->second.push_back(dialog[i]);
        }
    }

    Value dialog_;
    bool gathered_ = false;
    std::unordered_map<std::string, Value> lists_;
    std::vector<std::int64_t> places_;
};

// `turns`, when given, serves the speaker entries of a turn; otherwise they are gathered here.
Context build_context(const Value& base, const std::string& speaker, std::int64_t ndial,
                      TurnSpeakers* turns) {
    Context ctx;
    Map& data = ctx.datastruct.as_map();
    for (const auto& [name, value] : base.as_map()) data.set(name, value);
    Map& store = ctx.store.as_map();

    if (!speaker.empty()) {
        store.set("myspeaker", Value(speaker));
        store.set("my", Value::map({{"speaker", "myspeaker"}}));
        data.set("dialogspk", entries_of(base.at("dialog").as_list(), Value(speaker), -1).entries);
    }

    if (ndial >= 0) {
        store.set("mydialog", Value(ndial));
        if (!store.contains("my")) store.set("my", Value::map());
        const Value my = store.at("my");
        my.as_map().set("dialog", Value("mydialog"));

        const List& dialog = base.at("dialog").as_list();
        const Value spk = dialog.at(static_cast<std::size_t>(ndial)).at("speaker");
        store.set("myspeaker", spk);
        my.as_map().set("speaker", Value("myspeaker"));

        const SpeakerEntries own = turns != nullptr ? turns->of(ndial) : entries_of(dialog, spk, ndial);
        data.set("dialogspk", own.entries);
        store.set("mydialogspk", Value(own.place));
        my.as_map().set("dialogspk", Value("mydialogspk"));
    }
    return ctx;
}

// A block is configuration written by users: a broken one must end the run with a clear message.
[[noreturn]] void broken_block(const std::string& message) { throw std::invalid_argument(message); }

const std::string& equation_text(const std::string& conf, const std::string& name, const Value& text) {
    if (!text.is_text()) broken_block(conf + "." + name + " equation is not a text: " + text.repr());
    return text.as_text();
}

void require_name(const std::string& conf, const std::string& name) {
    if (name.empty()) broken_block(conf + " holds an equation without a name");
}

// The block of one level without its "dotag", and whether it runs.
std::pair<Value, bool> take_block(const Map& tagconfig, const std::string& name) {
    const Value* found = tagconfig.find(name);
    if (found == nullptr || found->is_null()) return {Value::map(), false};
    if (!found->is_map()) broken_block("Tag file block " + name + " is not a map");
    Map& block = found->as_map();
    const Value* dotag = block.find("dotag");
    const bool run = dotag != nullptr && dotag->truthy();
    block.erase("dotag");
    return {*found, run};
}

void write_tags(const Value& record, const Value& tags, bool reset) {
    Map& fields = record.as_map();
    Value* existing = fields.find("tags");
    if (reset || existing == nullptr) {
        fields.set("tags", tags);
    } else {
        config::arrunique(*existing, tags);
    }
}

void print_tags(const Value& tags, const std::string& where) {
    for (const Value& tag : tags.as_list()) {
        printft({Value("Tag " + tag.as_text() + where)}, {.ident = 1, .level = 4});
    }
}

Value evaluate(const std::string& conf, const Value& base, const std::string& speaker, std::int64_t ndial,
               const Value& tagconfigele, TurnSpeakers* turns) {
    console_write("ndial  " + std::to_string(ndial) + "\n");

    const Context ctx = build_context(base, speaker, ndial, turns);
    putequation(ctx.store, true);

    const std::string speaker_mark = speaker.empty() ? "None" : speaker;
    const std::string dialog_mark = ndial >= 0 ? std::to_string(ndial + 1) : "None";
    Value tags = Value::list();
    for (const auto& [name, text] : tagconfigele.as_map()) {
        const Value result =
            calcequation(conf, name, equation_text(conf, name, text), ctx.datastruct, procstacktag);
        require_name(conf, name);
        if (name[0] != '$') continue;
        if (result.is_bool() && !result.as_bool()) continue;

        std::string tag = name.substr(1);
        if (!(result.is_bool() && result.as_bool())) {
            tag += '=';
            tag += result.str();
        }
        tags.push_back(Value(tag));
        printft({Value(conf + "." + tag + " for Speaker=" + speaker_mark + " Dialog=" + dialog_mark)},
                {.ident = 3, .level = 4});
    }
    return tags;
}

}  // namespace

Value eqcalculate(const std::string& conf, const Value& base, const std::string& speaker, std::int64_t ndial,
                  const Value& tagconfigele) {
    return evaluate(conf, base, speaker, ndial, tagconfigele, nullptr);
}

void eqcheck(const std::string& conf, const std::vector<std::string>& names, bool speaker, bool turn,
             const Value& tagconfigele) {
    // The names build_context gives the equations of such a context.
    std::vector<std::string> data_names = names;
    std::vector<std::string> store_names;
    if (speaker || turn) {
        data_names.emplace_back("dialogspk");
        store_names = {"myspeaker", "my"};
    }
    if (turn) store_names.insert(store_names.end(), {"mydialog", "mydialogspk"});
    for (const auto& [name, text] : tagconfigele.as_map()) {
        checkequation(conf, name, equation_text(conf, name, text), data_names, store_names);
        require_name(conf, name);
        store_names.push_back(name);  // the reducer keeps every equation's value for the later ones
    }
}

void tagcalculate(const Value& tagconfig, const Value& base) {
    if (!tagconfig.truthy()) return;
    if (!tagconfig.is_map()) broken_block("Tag file must be a map");
    printft({Value("Starting Tagging..")}, {.ident = 0, .level = 2});

    Map& config = tagconfig.as_map();
    const Value* reset_value = config.find("reset");
    const bool reset = reset_value != nullptr && reset_value->truthy();
    config.erase("reset");

    if (auto [block, run] = take_block(config, "TAG_CALL"); run) {
        const Value tags = eqcalculate("TAG_CALL", base, "", -1, block);
        write_tags(base.at("call"), tags, reset);
        print_tags(tags, " for CALL");
    }

    if (auto [block, run] = take_block(config, "TAG_SPEAKER"); run) {
        for (const auto& [name, record] : base.at("speaker").as_map()) {
            const Value tags = eqcalculate("TAG_SPEAKER", base, name, -1, block);
            write_tags(record, tags, reset);
            print_tags(tags, " for Speaker " + name);
        }
    }

    if (auto [block, run] = take_block(config, "TAG_DIALOG"); run) {
        const Value dialog = base.at("dialog");
        TurnSpeakers turns(dialog);
        for (std::size_t i = 0; i < dialog.size(); ++i) {
            const Value tags = evaluate("TAG_DIALOG", base, "", static_cast<std::int64_t>(i), block, &turns);
            write_tags(dialog[i], tags, reset);
            print_tags(tags, " for Dialog " + std::to_string(i + 1));
        }
    }

    printft({Value("..Done")}, {.ident = 0, .level = 1});
}

}  // namespace veltrosan::rules
