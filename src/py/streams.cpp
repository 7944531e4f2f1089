// Writing text whole to a standard stream, at its descriptor: partial writes continued, signals'
// handlers run between two writes, a non-blocking descriptor waited on.
#include "py/streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::streams {

namespace {

// Runs the Python handlers of the signals caught meanwhile; one that raises ends the write.
void run_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits until `fd` takes more; a signal meanwhile has its handler run.
void wait_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    int ready;
    int error;
    {
        py::gil_scoped_release unlocked;
        ready = ::poll(&watched, 1, -1);
        error = errno;
    }
    if (ready < 0 && error == EINTR) run_signal_handlers();
    // An error of the descriptor shows in the next write.
}

[[noreturn]] void raise_write_error(int error, py::handle stream) {
    errno = error;
    py::object name = py::getattr(stream, "name", py::none());
    err::os_error(py::isinstance<py::str>(name) ? py::str(name).cast<std::string>() : "<stream>");
}

}  // namespace

void write_whole(py::handle stream, const std::string& text, const std::function<void()>& begun) {
    if (!py::type::of(stream).is(imports::io().attr("TextIOWrapper"))) {
        stream.attr("write")(py::str(text));
        if (begun) begun();
        stream.attr("flush")();
        return;
    }
    stream.attr("flush")();
    int fd = stream.attr("fileno")().cast<int>();
    std::string bytes =
        py::bytes(py::str(text).attr("encode")(stream.attr("encoding"), stream.attr("errors")));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count;
        int error;
        {
            py::gil_scoped_release unlocked;
            count = ::write(fd, bytes.data() + done, bytes.size() - done);
            error = errno;
        }
        if (count > 0) {
            if (done == 0 && begun) begun();
            done += static_cast<std::size_t>(count);
            // A write cut short by a signal: its handler runs before the next write blocks.
            if (done < bytes.size()) run_signal_handlers();
        } else if (count < 0 && error == EINTR) {
            run_signal_handlers();
        } else if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            wait_writable(fd);
        } else {
            raise_write_error(count < 0 ? error : EIO, stream);
        }
    }
}

}  // namespace kv::streams
