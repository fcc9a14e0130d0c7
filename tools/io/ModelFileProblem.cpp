#include "tools/io/ModelFileProblem.h"

#include "tools/io/InputFile.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <vector>

namespace velvane::io
{
namespace
{
using json = nlohmann::json;

// The kinds of JSON value, as bits.
enum Kind : unsigned
{
    Null = 1,
    Boolean = 2,
    Number = 4,
    String = 8,
    Array = 16,
    Object = 32,
};

unsigned kindOf(const json& v)
{
    switch (v.type())
    {
    case json::value_t::null: return Null;
    case json::value_t::boolean: return Boolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return Number;
    case json::value_t::string: return String;
    case json::value_t::array: return Array;
    case json::value_t::object: return Object;
    case json::value_t::binary:
    case json::value_t::discarded:
    default: return 0;
    }
}

// The JSON reader's own names of the kinds ("type must be number, but is string").
unsigned kindNamed(const std::string& name)
{
    static const std::map<std::string, unsigned> names = { { "null", Null },     { "boolean", Boolean },
                                                           { "number", Number }, { "string", String },
                                                           { "array", Array },   { "object", Object } };
    const auto it = names.find(name);
    return it != names.end() ? it->second : 0;
}

std::string describeKind(unsigned kind)
{
    switch (kind)
    {
    case Null: return "null";
    case Boolean: return "true or false";
    case Number: return "a number";
    case String: return "a string";
    case Array: return "an array";
    case Object: return "an object";
    default: return "something else";
    }
}

// What a member of a model document holds, by its name, as the engine reads it: the
// kinds it takes, those of an array's elements, and how to say it.
struct Expect
{
    unsigned kinds;
    unsigned elements; // for arrays, 0: not looked at
    const char* text;
    const char* elementText = "";
};

const std::map<std::string, Expect>& expectations()
{
    static const std::map<std::string, Expect> table = [] {
        std::map<std::string, Expect> t;
        for (const char* whole : { "channels", "groups", "in_channels", "out_channels", "num_layers", "input_size",
                                   "hidden_size", "receptive_field", "groups_input", "groups_input_mixin",
                                   "bottleneck", "condition_size", "head_size", "head_dilation", "kernel_size" })
            t[whole] = { Number, 0, "a whole number" };
        for (const char* number : { "sample_rate", "head_scale", "negative_slope", "min_val", "max_val", "min_slope",
                                    "max_slope", "max_value" })
            t[number] = { Number, 0, "a number" };
        for (const char* level : { "loudness", "input_level_dbu", "output_level_dbu" })
            t[level] = { Number | Null, 0, "a number or null" };
        for (const char* flag : { "batchnorm", "bias", "head_bias", "active", "gated", "shift" })
            t[flag] = { Boolean, 0, "true or false" };
        for (const char* name : { "version", "architecture", "type", "implementation", "method" })
            t[name] = { String, 0, "a string" };
        for (const char* object : { "config", "layer1x1", "head1x1", "model" })
            t[object] = { Object, 0, "an object" };
        for (const char* optional : { "head", "condition_dsp", "metadata" })
            t[optional] = { Object | Null, 0, "an object or null" };
        t["weights"] = { Array, Number, "an array of numbers", "a number" };
        t["negative_slopes"] = { Array, Number, "an array of numbers", "a number" };
        t["dilations"] = { Array, Number, "an array of whole numbers", "a whole number" };
        t["kernel_sizes"] = { Array, Number, "an array of whole numbers", "a whole number" };
        t["allowed_channels"] = { Array | Number, Number, "a whole number or an array of them", "a whole number" };
        t["layers"] = { Array, Object, "an array of objects", "an object" };
        t["models"] = { Array, Object, "an array of model documents", "a model document (an object)" };
        t["submodels"] = { Array, Object, "an array of objects", "an object" };
        t["activation"] = { String | Object | Array, String | Object, "an activation's name or an object",
                            "an activation's name or an object" };
        t["secondary_activation"] = t["activation"];
        t["gating_mode"] = { String | Array, String, "a string or an array of strings", "a string" };
        return t;
    }();
    return table;
}

// A member (or an array's element) that holds a kind its name doesn't take.
struct Wrong
{
    std::string where;
    unsigned expected;
    unsigned actual;
    std::string text; // what it should hold
};

// What the walk keeps of the wrong members, in the document's order: the first, and the
// first whose kinds are those the reader's message gives (`wanted`, `found`; 0 where it
// gives none), after which the walk stops. However many members are wrong, that is all
// it holds.
struct Findings
{
    unsigned wanted = 0, found = 0;
    std::optional<Wrong> first, matching;

    void add(Wrong w)
    {
        const bool matches = (found == 0 || w.actual == found) && (wanted == 0 || (w.expected & wanted) != 0);
        if (matches && !matching)
            matching = w;
        if (!first)
            first = std::move(w);
    }
    bool done() const { return matching.has_value(); }
};

std::string child(const std::string& where, const std::string& key)
{
    return where.empty() ? key : where + "." + key;
}

void walk(const json& value, const std::string& where, Findings& findings)
{
    if (value.is_array())
    {
        for (size_t i = 0; i < value.size() && !findings.done(); ++i)
            walk(value[i], where + "[" + std::to_string(i) + "]", findings);
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end() && !findings.done(); ++it)
    {
        const std::string here = child(where, it.key());
        const auto expected = expectations().find(it.key());
        if (expected != expectations().end())
        {
            const Expect& e = expected->second;
            const unsigned actual = kindOf(it.value());
            if ((actual & e.kinds) == 0)
                findings.add({ here, e.kinds, actual, e.text });
            else if (actual == Array && e.elements != 0)
                // The first wrong element, where the reader stops.
                for (size_t i = 0; i < it.value().size(); ++i)
                    if (const unsigned a = kindOf(it.value()[i]); (a & e.elements) == 0)
                    {
                        findings.add({ here + "[" + std::to_string(i) + "]", e.elements, a, e.elementText });
                        break;
                    }
        }
        // Of the metadata only the levels are read; the rest may hold anything.
        if (it.key() != "metadata")
            walk(it.value(), here, findings);
        else if (it.value().is_object())
            for (const char* level : { "loudness", "input_level_dbu", "output_level_dbu" })
                if (const auto l = it.value().find(level); l != it.value().end() && !l->is_number() && !l->is_null())
                    findings.add({ child(here, level), Number | Null, kindOf(*l), "a number or null" });
    }
}

// The capture reader's words for a file larger than it reads.
constexpr const char* kTooBig = "That file is too big to be a .nam capture";

// The JSON reader's message in the document's terms, or empty when it can't tell more.
std::string explain(const std::string& text, const std::string& library)
{
    std::smatch m;
    if (std::regex_search(library, m, std::regex(R"(\[json\.exception\.parse_error\.\d+\] parse error( at line \d+, column \d+)?)")))
    {
        // The reader takes a NUL byte for the end of its input: what it then says (an
        // unexpected end of input at column 1) is no help with binary data.
        if (text.empty())
            return "the file is empty";
        if (text.find('\0') != std::string::npos)
            return "the file is not JSON text: it holds NUL bytes, as binary data does";
        return "the file is not valid JSON" + (m[1].matched ? std::string(m[1].str()).replace(0, 1, ", ") : "");
    }

    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        return "the file is not valid JSON";
    if (!document.is_object())
        return "the file must hold a JSON object (a model document), but holds " + describeKind(kindOf(document));

    if (std::regex_search(library, m, std::regex(R"(key '([^']*)' not found)")))
    {
        const std::string key = m[1].str();
        for (const char* top : { "version", "architecture", "config", "weights" })
            if (key == top && !document.contains(key))
                return "the file has no \"" + key + "\" member";
        return "a \"" + key + "\" member is missing";
    }

    // The kind the reader wanted and the kind it found, where its message gives them.
    unsigned wanted = 0, found = 0;
    if (std::regex_search(library, m, std::regex(R"(type must be (\w+), but is (\w+))")))
        wanted = kindNamed(m[1].str()), found = kindNamed(m[2].str());
    else if (std::regex_search(library, m, std::regex(R"(cannot use (?:operator\[\]|at\(\)|value\(\)) with (?:a \w+ argument with )?(\w+))")))
        wanted = Object | Array, found = kindNamed(m[1].str());

    Findings findings { wanted, found, {}, {} };
    walk(document, "", findings);
    const auto& best = findings.matching ? findings.matching : findings.first;
    if (best)
        return "\"" + best->where + "\" must be " + best->text + ", but is " + describeKind(best->actual);
    if (found != 0)
        return "a member holds " + describeKind(found) + " where "
               + (wanted == (Object | Array) ? std::string("an object or an array") : describeKind(wanted))
               + " is needed";
    return {};
}
} // namespace

std::string explainModelFailure(const std::string& text, const std::string& failure)
{
    const auto at = failure.find("[json.exception.");
    if (at == std::string::npos)
        return failure;
    const std::string library = failure.substr(at);
    const std::string said = explain(text, library);
    if (said.empty())
        return failure;
    return failure.substr(0, at) + said + " (the JSON reader said: " + library + ")";
}

std::string modelFileProblem(const std::string& path)
{
    if (auto problem = inputProblem(path); !problem.empty())
        return problem;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes)
        return std::string(kTooBig) + " (it holds more than " + std::to_string(kMaxModelFileBytes >> 20) + " MiB)";
    return {};
}

std::string explainModelFileFailure(const std::string& path, const std::string& failure)
{
    if (failure == kTooBig)
    {
        const auto said = modelFileProblem(path);
        return said.empty() ? failure : said;
    }
    if (failure.find("[json.exception.") == std::string::npos)
        return failure;
    std::string text, unread;
    if (!readWholeFile(path, std::uint64_t { 1 } << 30, text, unread))
        return failure;
    return explainModelFailure(text, failure);
}
} // namespace velvane::io
