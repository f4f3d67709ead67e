// Diagrams of the tunnel network filled from a VSDX template: the user's
// drawing copied with its header texts and result shapes rewritten from the
// results at one simulation time.
#pragma once

#include <string>
#include <vector>

#include "KV_results.h"
#include "KV_status.h"
#include "KV_value.h"

namespace kv {

// Writes the diagram of one output file's results beside the output file,
// named <stem>-<whole seconds>.vsdx, from the template in the setting
// `visio_template` at the time chosen for the setting `simtime`; sets
// `simtime` to the time used and `new_visio` to the diagram's path. Then
// converts it when an output word asks for it ("visio_2_pdf", ...) and opens
// it with "visio_open" when a window started the run. Throws when the
// diagram cannot be made at all (no printed times, a template that is not a
// VSDX package, a page that is not well-formed XML, a failure of the
// segment state); the caller reports it.
void create_visio(Settings& settings, const Data& data, Meta& meta, StatusSink* gui);

// The diagram's name suffix for a chosen time: "-" + the time truncated
// toward zero + ".vsdx" (99.5 s gives "-99.vsdx").
std::string visio_suffix(double time);

}  // namespace kv
