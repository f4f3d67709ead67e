// The failures that abandon a diagram: nothing is written, and the caller
// reports the message.
#pragma once

#include <stdexcept>

namespace kv {

// A page cannot be made at all: results without the rows of the chosen time,
// trains that cannot be placed on their routes. The message names the output
// file and the cause.
class DiagramError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kv
