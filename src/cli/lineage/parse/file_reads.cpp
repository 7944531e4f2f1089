// Lineage is an analysis of text: a file that a model names (`read_csv('…')`) is never opened.
#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

// The SQL library's qualification reads the first lines of the file that `read_csv` names to learn
// its columns: a FIFO there would block it, and any file would be read on the model's say. The
// call is left as a table function of unknown columns, written as before.
void leave_files_unread(const std::vector<py::object>& calls) {
    py::object anonymous = exp().attr("Anonymous");
    for (const auto& call : calls) {
        py::list arguments;
        arguments.append(call.attr("this"));
        for (auto argument : call.attr("expressions")) arguments.append(argument);
        call.attr("replace")(anonymous("this"_a = "READ_CSV", "expressions"_a = arguments));
    }
}

void leave_files_unread(py::handle tree) {
    std::vector<py::object> calls;
    for (auto call : tree.attr("find_all")(exp().attr("ReadCSV")))
        calls.push_back(py::reinterpret_borrow<py::object>(call));
    leave_files_unread(calls);
}

}  // namespace kv::cli::lineage::parse
