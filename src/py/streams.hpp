// Writing text whole to a standard stream. Python's text layer over a descriptor loses the rest
// of a write that the descriptor took only in part (an unbuffered stream, PYTHONUNBUFFERED, when a
// signal cuts the write short) or refused for now (a descriptor in non-blocking mode); its
// buffered layer gives up at a signal's exception half-way. A text that must arrive whole is
// written here instead.
#pragma once

#include <functional>
#include <string>

#include "py/common.hpp"

namespace kv::streams {

// Writes `text` whole to `stream` and flushes it. The interpreter's own text streams (exactly
// io.TextIOWrapper, over a file descriptor) are written at their descriptor once what they hold is
// flushed: the rest of a partial write follows, a write that a signal interrupts is tried again
// once the signal's Python handler has run (a handler that raises ends the write with its
// exception), and a non-blocking descriptor is waited on until it takes more. Any other stream (a
// stand-in, a capture) gets the text through its own write and flush. A failure raises the OSError
// of the descriptor. `begun`, when given, is called once the first bytes are out (for another
// stream, once its write has taken the text), before any signal's handler runs again.
void write_whole(py::handle stream, const std::string& text,
                 const std::function<void()>& begun = nullptr);

}  // namespace kv::streams
