/*
 * Renders dynamic Values as Python-literal-like text. repr visits the stored alternative and
 * recurses through lists and maps; texts are single-quoted by quote, reals written by
 * shortest_real_text. Map entries come out in the map's insertion order, with text keys quoted and
 * number keys as bare digits.
 */
#include "KV_value.h"

#include "KV_text.h"

namespace kv {

namespace {
// Backslashes and single quotes get a backslash before them and a line feed becomes the two
// characters \n; every other byte, CR included, is copied as it is. For example, it's becomes
// 'it\'s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "'";
}
}  // namespace

std::string key_text(const MapKey& key) {
    // Unlike repr, a text key comes back bare, without quotes or escapes.
    if (const auto* i = std::get_if<std::int64_t>(&key)) return std::to_string(*i);
    return std::get<std::string>(key);
}

std::string Value::repr() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return shortest_real_text(d); }
        std::string operator()(const std::string& s) const { return quote(s); }
        std::string operator()(const List& l) const {
            std::string out = "[";
            for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].repr();
            return out + "]";
        }
        std::string operator()(const Map& m) const {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : m) {
                if (!first) out += ", ";
                first = false;
                if (const auto* s = std::get_if<std::string>(&k))
                    out += quote(*s);
                else
                    out += std::to_string(std::get<std::int64_t>(k));
                out += ": " + v.repr();
            }
            return out + "}";
        }
    };
    return std::visit(Visitor{}, v_);
}

}  // namespace kv
