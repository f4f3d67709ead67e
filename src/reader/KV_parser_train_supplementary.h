// The train supplementary prints of IP files: operating mode, energy flows
// and heat release per train, joined onto the train table.
#pragma once

#include "KV_parser_tables.h"
#include "KV_results.h"
#include "KV_table.h"

namespace kv {

// Extends TRA with the supplementary rows (watts per train turned into
// kilowatts in IP files), the train length of each train's type from
// `form9_df`, and the per-train and energy-balance columns derived from
// them. The store is emptied. Throws ReaderError when `meta` has no
// `form9_df` table.
Table add_train_sup(Table tra, PrintRows& sup_rows, const Meta& meta);

}  // namespace kv
