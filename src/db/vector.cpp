/*
 * Holds the process-wide embedding settings and turns a text into a vector for vector<N> columns.
 * setvector fills one static registry from an embeddings section: option maps for "ollama" and
 * "openrouter", plus one entry per vector type word with its "mode" split from the rest as
 * "params". dovector later finds the type word, lays that entry's params over the matching
 * provider's options and passes the text to the chosen embedding function. A type word must be
 * registered by setvector before dovector meets it, or the run ends with code 2.
 */
#include "db/vector.hpp"

#include <stdexcept>

#include "console/error.hpp"
#include "core/numtext.hpp"
#include "speech/whisper_model.hpp"

namespace veltrosan::db {
namespace {

constexpr std::string_view kVectorPrefix = "vector";

// The embedding settings of the whole process; setvector is the only writer.
struct Registry {
    // All three start as empty maps, so lookups before any setvector call find nothing rather than
    // failing on a non-map.
    Value ollama = Value::map();
    Value openrouter = Value::map();
    Value confarr = Value::map();  // type name -> {mode, params}
};

Registry& registry() {
    // A function-local static is created on first use and shared by every caller in the process.
    static Registry r;
    return r;
}

// A copy of the provider options with every parameter laid over it: provider keys keep their
// order, parameters only in the entry follow in theirs.
Value overlay(const Value& provider, const Value& params) {
    // Example: provider {model: a, url: u} with params {model: b, dim: 3} gives {model: b, url: u,
    // dim: 3}. The deep copy keeps the registry's provider map unchanged.
    Value options = provider.is_map() ? provider.deepcopy() : Value::map();
    if (params.is_map()) {
        for (const auto& [key, value] : params.as_map()) options.as_map().set(key, value);
    }
    return options;
}

// Models folder of a sentence-transformers entry: its own "directory", or the program's.
std::string models_directory(const Value& params) {
    // A directory that is absent or not text falls back to the program's default.
    const Value* directory = params.is_map() ? params.find("directory") : nullptr;
    return directory != nullptr && directory->is_text() ? directory->as_text()
                                                        : std::string(speech::kDefaultModelsDirectory);
}

}  // namespace

void setvector(const std::string& conf, const Value& config) {
    // A non-map section, such as the null execdbchange passes when no embeddings are configured,
    // registers nothing.
    if (!config.is_map()) return;
    Registry& reg = registry();
    for (const auto& [key, entry] : config.as_map()) {
        if (key == "ollama") {
            // A provider map replaces the earlier one wholesale; it is not merged with it.
            reg.ollama = entry;
        } else if (key == "openrouter") {
            reg.openrouter = entry;
        } else if (key.starts_with(kVectorPrefix)) {
            const Value dimension = toint(Value(key.substr(kVectorPrefix.size())));
            // Only a result of false from toint is refused; any other result lets the entry
            // through.
            if (dimension.is_bool() && !dimension.as_bool())
                failexit(2, Value(conf + "." + key + " must be vector(integer)"));
            if (!entry.is_map() || !entry.contains("mode"))
                failexit(2, Value(conf + "." + key + " must have mode type"));
            // Each registered type holds exactly {mode, params}, which is the shape dovector
            // reads.
            Value registered = Value::map({{"mode", entry.at("mode")}});
            entry.as_map().erase("mode");
            registered.as_map().set("params", entry);
            reg.confarr.as_map().set(key, registered);
        }
    }
}

Value dovector(const std::string& conf, const std::string& name, const std::string& value) {
    const Registry& reg = registry();
    const Value* entry = reg.confarr.find(name);
    if (entry == nullptr) failexit(2, Value(conf + "." + name + " must be defined in veltrosan.yaml"));
    const Value* mode = entry->find("mode");
    if (mode == nullptr) failexit(2, Value(conf + "." + name + " must have mode type"));
    const Value params = entry->contains("params") ? entry->at("params") : Value::map();
    // A mode that is not text gives an empty kind, which no branch matches, so it reaches the
    // final refusal.
    const std::string kind = mode->is_text() ? mode->as_text() : std::string();  // other kinds are unknown
    if (kind == "ollama") return embed_ollama(overlay(reg.ollama, params), value);
    if (kind == "openrouter") return embed_openai_compatible(overlay(reg.openrouter, params), value);
    if (kind == "sentence-transformers") {
        const Value* model = params.is_map() ? params.find("model") : nullptr;
        // A missing or null model throws instead of ending the run with a code.
        if (model == nullptr || model->is_null()) {
            throw std::runtime_error("the sentence-transformers entry " + conf + "." + name +
                                     " names no model");
        }
        return embed_sentence_transformer(models_directory(params), model->str(), value);
    }
    // Any mode other than the three known kinds ends the run with code 2.
    failexit(2, Value(conf + "." + name + "." + mode->str() + " unkown"));
}

}  // namespace veltrosan::db
