// What reading one SES output file produces: the result tables by code and
// the per-file facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KV_table.h"
#include "KV_value.h"

namespace kv {

// Result tables by code (SSA, SST, SSP, TRA, SA, ST, PER, TES, HSA, ECS), in
// the order in which they were made or loaded.
using Data = OrderedMap<std::string, Table>;

// A per-file fact: a table (form tables) or any other value (texts, numbers,
// flags, maps such as the damper positions, none for a form not found).
using Fact = std::variant<Value, Table>;
using Meta = OrderedMap<std::string, Fact>;

// What the reader has to say about its input beyond the tables: whether SES
// reached the normal end of its run, and what it could not take. The
// pipeline reports it once the products are written.
struct ReadNotes {
    // False when the tables come from incomplete input (a file cut off, a run
    // that SES stopped on an error, values that could not be read): the
    // products are made from what there is and the run ends with status 1.
    bool complete = true;
    // One line each, every line naming the file it is about.
    std::vector<std::string> warnings;
};

struct Results {
    Data data;
    Meta meta;
    ReadNotes notes;
};

// Helpers for reading facts without repeating variant plumbing.
const Value* meta_value(const Meta& meta, std::string_view key);
const Table* meta_table(const Meta& meta, std::string_view key);
// The fact as a text, when it is one.
std::optional<std::string> meta_text(const Meta& meta, std::string_view key);

}  // namespace kv
