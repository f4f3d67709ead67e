// The state of every segment of the network at one simulation time: its
// aerodynamic values, whether a fire source is burning in it and whether a
// train occupies part of it. The diagram's tunnel-segment shapes show it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KV_diagram_error.h"
#include "KV_results.h"
#include "KV_table.h"

namespace kv {

// Segment numbers in order of first appearance, or none.
using SegmentTruths = std::optional<std::vector<std::int64_t>>;

// The rows of a table whose first index level is Time at `time`, with the
// Time level dropped (SSA rows indexed by Segment, SST rows by Segment and
// Sub).
Table rows_at_time(const Table& table, double time);

// The segments of the form 4 sources active at `time` (active from
// source_active to source_inactive, both included); none without form4_df.
SegmentTruths create_form4_truths(const Meta& meta, double time);

// The segments that some part of a train occupies at `time`, from the train
// positions of TRA, the train lengths of form9_df and the route stationing
// of form_8f_segment. None without TRA or form9_df, when `time` is not a
// time of TRA, or when no train occupies any segment. Throws DiagramError
// for a train whose route has no stationing, whose type has no length, or
// for trains without any stationing at all.
SegmentTruths create_train_truths(const Meta& meta, const Data& data, double time);

// The SSA rows at `time` indexed by Segment, with all their columns and two
// flag columns (int8, 1 for true): active_fire and train_present. Throws
// DiagramError without SSA, and as create_train_truths does.
Table create_segment_info(const Data& data, const Meta& meta, double time);

}  // namespace kv
