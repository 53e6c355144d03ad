// Consolidation of a loaded result file along the "created" lists of its process entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numtext.hpp"
#include "crypto/crypto.hpp"
#include "tools/consolidate.hpp"

namespace veltrosan::tools {

namespace {

// A result holds one record per turn: a few MiB for hours of a call.
constexpr std::size_t kMaxResultFileBytes = std::size_t{256} << 20;

Value failure_form() { return Value::list({false, Value::list(), Value::map(), Value::map()}); }

// The position an index text names inside `list`, when it is a whole number there.
std::optional<std::size_t> position_in(const std::string& index, const Value& list) {
    if (!list.is_list()) return std::nullopt;
    const Value position = toint(Value(index));
    if (!position.is_int() || position.as_int() < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(position.as_int()) >= list.as_list().size()) return std::nullopt;
    return static_cast<std::size_t>(position.as_int());
}

// A "created" name that claims one list element.
struct IndexedClaim {
    std::string key;
    std::size_t position;
};

// The signature check of one entry: the public key is read anew for every entry, and an entry
// without a signature text never verifies.
bool signature_holds(const Value& stcheck, const std::optional<Value>& signature,
                     const std::string& publickeyfile) {
    const crypto::KeyLoad load = crypto::getpublickey(publickeyfile);
    if (!load.ok) failexit(2, "Error, fail to read public key file " + publickeyfile + "!");
    const std::string text = signature && signature->is_text() ? signature->as_text() : std::string();
    return crypto::verifystruct(stcheck, text, load.key);
}

// Drops the claimed elements from the lists of `res`, each element once however often it was
// claimed, and the keys whose lists are left empty.
void remove_claimed(const Value& res, const std::vector<IndexedClaim>& claimed) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::vector<bool>> dropped;
    for (const auto& [key, position] : claimed) {
        auto [it, fresh] = dropped.try_emplace(key);
        if (fresh) {
            it->second.resize(res.at(key).as_list().size());
            keys.push_back(key);
        }
        it->second[position] = true;
    }
    for (const std::string& key : keys) {
        List& items = res.at(key).as_list();
        const std::vector<bool>& drop = dropped.at(key);
        List kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!drop[i]) kept.push_back(std::move(items[i]));
        }
        if (kept.empty()) {
            res.as_map().erase(key);
        } else {
            items = std::move(kept);
        }
    }
}

}  // namespace

Value loadbvx(const std::string& path) {
    const files::FileRead file = files::read_regular_file(path, kMaxResultFileBytes);
    if (file.status == files::FileRead::Status::Missing) {
        failexit(3, "Error, BVX File " + path + " not found!");
    }
    if (file.status == files::FileRead::Status::Failed) {
        failexit(3, "Error, BVX File " + path + " cannot be read: " + file.reason);
    }
    try {
        return json::parse(file.bytes, json::RepeatedKeys::Refuse);
    } catch (const std::runtime_error& e) {
        failexit(4, "Error, Wrong BVX format! " + path + ": " + e.what());
    }
}

Value readbvx(const Value& result, bool dosignature, const std::string& publickeyfile) {
    if (!result.is_map()) return failure_form();
    const Value res = result.deepcopy();
    const Value* listed = res.find("process");
    if (listed == nullptr || !listed->is_list()) return failure_form();
    const Value process = *listed;

    Value check = Value::list();
    Value signstruct = Value::map();
    Value base = Value::map();
    std::vector<IndexedClaim> indexed;

    // First pass: whole entries are claimed and leave `res`; each entry's signed structure is
    // rebuilt from the entry and the parts it names, and checked.
    for (const Value& entry : process.as_list()) {
        const Value* created = entry.is_map() ? entry.find("created") : nullptr;
        if (created == nullptr || !created->is_list()) return failure_form();
        const Value copy = entry.deepcopy();
        std::optional<Value> signature;
        if (const Value* stored = copy.find("signature")) {
            signature = *stored;
            copy.as_map().erase("signature");
        }
        Value stcheck = Value::map({{"process", copy}});
        for (const Value& name : created->as_list()) {
            if (!name.is_text()) return failure_form();
            const config::SplitName split = config::getindex(name.as_text());
            const Value* value = res.find(split.rest);
            if (value == nullptr) return failure_form();
            if (!split.suffix) {
                const Value whole = *value;
                signstruct.as_map().set(split.rest, whole);
                base.as_map().set(split.rest, whole);
                stcheck.as_map().set(split.rest, whole);
                res.as_map().erase(split.rest);
                continue;
            }
            const std::optional<std::size_t> position = position_in(*split.suffix, *value);
            if (!position) return failure_form();
            stcheck.as_map().set(split.rest, value->as_list()[*position]);
            indexed.push_back({split.rest, *position});
        }
        check.push_back(dosignature ? signature_holds(stcheck, signature, publickeyfile) : true);
    }
    signstruct.as_map().set("process", process);
    base.as_map().set("process", process);

    // Second pass: the claimed elements of each list, in claim order, folded into one value.
    // A list claimed whole after an element of it was claimed is gone from `res` by now; lists that
    // are still there are unchanged since the first pass, so the positions still hold.
    for (const auto& [key, position] : indexed) {
        const Value* value = res.find(key);
        if (value == nullptr) return failure_form();
        const Value& element = value->as_list()[position];
        if (!signstruct.contains(key)) {
            signstruct.as_map().set(key, Value::list());
            base.as_map().set(key, element);
        } else {
            base.as_map().set(key, mixstruct(base.at(key), element));
        }
        signstruct.at(key).push_back(element);
    }
    remove_claimed(res, indexed);
    res.as_map().erase("process");
    return Value::list({true, check, signstruct, base, res});
}

}  // namespace veltrosan::tools
