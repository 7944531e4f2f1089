// A star whose EXCLUDE list names a column of a join's USING list: the library's expansion puts in
// the coalesced join column all the same, which the warehouse leaves out with the rest of the list.
#include <set>
#include <string>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

void drop_excluded_join_keys(const StarNote& note) {
    py::object star =
        py::isinstance(note.item, exp().attr("Column")) ? note.item.attr("this") : note.item;
    py::object excluded = arg(star, "except");
    if (excluded.is_none() || py::len(excluded) == 0) return;
    py::object coalesce_cls = exp().attr("Coalesce");
    py::object column_cls = exp().attr("Column");
    // Qualification turns a listed join column into the coalesced column too.
    std::set<std::string> names;
    for (auto entry : excluded) {
        py::object named =
            py::isinstance(entry, coalesce_cls) ? entry.attr("this") : entry.cast<py::object>();
        names.insert(lower(str_of(named.attr("name"))));
    }
    py::object items = arg(note.select, "expressions");
    if (items.is_none()) return;
    py::list kept;
    std::size_t position = 0;
    for (auto item : items) {
        bool dropped = false;
        if (position++ >= note.position && py::isinstance(item, exp().attr("Alias")) &&
            py::isinstance(item.attr("this"), coalesce_cls)) {
            std::string name = lower(str_of(item.attr("alias")));
            py::object coalesce = item.attr("this");
            bool join_column = names.contains(name);
            for (auto part : coalesce.attr("expressions"))
                join_column = join_column && py::isinstance(part, column_cls) &&
                              lower(str_of(part.attr("name"))) == name;
            join_column = join_column && py::isinstance(coalesce.attr("this"), column_cls) &&
                          lower(str_of(coalesce.attr("this").attr("name"))) == name;
            if (join_column) {
                names.erase(name);
                dropped = true;
            }
        }
        if (!dropped) kept.append(item);
    }
    if (py::len(kept) != py::len(items)) note.select.attr("set")("expressions", kept);
}

}  // namespace kv::cli::lineage::parse
