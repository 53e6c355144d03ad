// Value templates: configured values filled with the results of equations.
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "rules/tag.hpp"

namespace veltrosan::rules {

namespace {

// One embedded expression: where its braces stand in the text and what stands between them.
struct Match {
    std::size_t begin;  // the opening brace
    std::size_t end;    // one past the closing brace
    std::string expression;
};

// Embedded expressions, left to right without overlaps: an opening brace that does not follow an
// opening brace, one or more characters that are neither braces nor line feeds, and a closing brace
// that no closing brace follows. Doubled braces thus never open or close an expression.
std::vector<Match> embedded_expressions(std::string_view text) {
    std::vector<Match> matches;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{' || (i > 0 && text[i - 1] == '{')) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '{' && text[j] != '}' && text[j] != '\n') ++j;
        const bool closes = j > i + 1 && j < text.size() && text[j] == '}';
        if (!closes || (j + 1 < text.size() && text[j + 1] == '}')) {
            ++i;
            continue;
        }
        matches.push_back({i, j + 1, std::string(text.substr(i + 1, j - i - 1))});
        i = j + 1;
    }
    return matches;
}

Value store(const std::string& var, Value value) {
    equation().as_map().set(var, value);
    return value;
}

}  // namespace

Value valcalculator(const std::string& conf, const std::string& var, const Value& content,
                    const Value& datastruct, const Reducer& procstack, const LazySources& lazy) {
    if (content.is_container()) return store(var, content.deepcopy());
    if (!content.is_text()) return store(var, content);
    return valparts(conf, var, content.as_text(), datastruct, procstack, lazy).value;
}

TemplateParts valparts(const std::string& conf, const std::string& var, const std::string& content,
                       const Value& datastruct, const Reducer& procstack, const LazySources& lazy) {
    TemplateParts parts;
    const std::string text = unicode::strip(content);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        const std::string inner = text.substr(1, text.size() - 2);
        parts.whole = true;
        parts.value = store(var, calcequation(conf, var, inner, datastruct, procstack, lazy));
        return parts;
    }

    // Every expression is evaluated before anything is replaced; each evaluation leaves its text in
    // the store under `var`, where the next expression can read it. A repeated expression takes the
    // result of its last evaluation in every place.
    const std::vector<Match> matches = embedded_expressions(text);
    Map resul;
    for (const Match& m : matches) {
        resul.set(m.expression, calcequation(conf, var, m.expression, datastruct, procstackmulti, lazy));
    }
    std::string filled;
    std::size_t from = 0;
    for (const Match& m : matches) {
        parts.texts.push_back(text.substr(from, m.begin - from));
        parts.values.push_back(resul.at(m.expression).as_text());
        filled += parts.texts.back();
        filled += parts.values.back();
        from = m.end;
    }
    parts.texts.push_back(text.substr(from));
    filled += parts.texts.back();
    parts.value = store(var, Value(unicode::strip(filled)));
    return parts;
}

}  // namespace veltrosan::rules
