/*
 * Typed look-ups into per-file facts; each returns null or nullopt both when the key is absent and
 * when the fact holds another kind.
 */
#include "KV_results.h"

namespace kv {

const Value* meta_value(const Meta& meta, std::string_view key) {
    const Fact* f = meta.get(key);
    return f ? std::get_if<Value>(f) : nullptr;
}

const Table* meta_table(const Meta& meta, std::string_view key) {
    const Fact* f = meta.get(key);
    return f ? std::get_if<Table>(f) : nullptr;
}

std::optional<std::string> meta_text(const Meta& meta, std::string_view key) {
    const Value* v = meta_value(meta, key);
    if (v && v->is_text()) return v->as_text();
    return std::nullopt;
}

}  // namespace kv
