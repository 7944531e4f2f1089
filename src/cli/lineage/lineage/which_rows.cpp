// Reads that choose which rows stay, not how many: the ORDER BY that a LIMIT cuts or that picks
// DISTINCT ON's row, and the ORDER BY of a ROW_NUMBER window, whose rows a QUALIFY or a later
// filter keeps by their numbers. Each reaches the columns of its query, whose values come from the
// rows it picks, but never what counts those rows or repeats them (a count of a CTE's rows, a
// CTE joined without a key): while a model's graph is built, its edges say which kinds they hold
// only through such reads.
#include <set>
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

// Whether `call` numbers rows one by one, without ties: ROW_NUMBER.
bool row_number(py::handle call) { return py::isinstance(call, exp().attr("RowNumber")); }

}  // namespace

void add_which_edge(py::object g, const std::string& from, py::object to_, const char* kind) {
    py::str from_name(from);
    if (from == str_of(to_) || g.attr("has_edge")(from_name, to_).cast<bool>()) {
        if (from != str_of(to_)) {
            py::object data = g.attr("edges")[py::make_tuple(from_name, to_)];
            // A kind that the edge holds through another read decides how many rows too.
            py::list held(data[py::str("ntype")]);
            if (held.contains(kind)) return;
            held.append(kind);
            data[py::str("ntype")] = held;
            py::object which = data.attr("get")(kWhichKinds);
            py::list marked = which.is_none() ? py::list() : py::list(which);
            marked.append(kind);
            data[py::str(kWhichKinds)] = marked;
            g.attr("graph")[kWhichKinds] = true;
            return;
        }
        add_edge(g, from, to_, kinds(kind));
        return;
    }
    g.attr("graph")[kWhichKinds] = true;
    g.attr("add_edge")(from_name, to_, "ntype"_a = kinds(kind), py::arg(kWhichKinds) = kinds(kind));
}

std::set<std::string> which_only_kinds(py::handle data) {
    std::set<std::string> out;
    py::object which = data.attr("get")(kWhichKinds);
    if (which.is_none()) return out;
    for (auto kind : which) out.insert(str_of(kind));
    return out;
}

bool holds_which_reads(py::handle g) { return truth(g.attr("graph").attr("get")(kWhichKinds)); }

void drop_which_marks(py::object g) {
    if (!holds_which_reads(g)) return;
    g.attr("graph").attr("pop")(kWhichKinds, py::none());
    for (auto edge : g.attr("edges")("data"_a = true))
        edge[py::int_(2)].attr("pop")(kWhichKinds, py::none());
}

bool orders_row_numbers(py::handle column, py::handle top) {
    py::object window_cls = exp().attr("Window");
    py::object query_classes = py::make_tuple(exp().attr("Select"), exp().attr("Union"));
    py::object child = py::reinterpret_borrow<py::object>(column);
    for (py::object up = child.attr("parent"); !up.is_none() && !child.is(top);
         up = up.attr("parent")) {
        if (py::isinstance(up, query_classes)) return false;
        if (py::isinstance(up, window_cls))
            return str_of(child.attr("arg_key")) == "order" && row_number(parse::arg(up, "this"));
        child = up;
    }
    return false;
}

std::vector<std::string> counted_reads(py::handle g, py::handle column) {
    std::string name = str_of(column);
    if (!holds_which_reads(g)) return {name};
    std::set<std::string> visited;
    for (py::object at = py::reinterpret_borrow<py::object>(column);
         visited.insert(str_of(at)).second;) {
        std::vector<std::string> partitions;
        py::object passed_on = py::none();
        bool numbered = false;
        int values = 0;
        for (auto edge : g.attr("out_edges")(at, "data"_a = true)) {
            py::object ntype = edge[py::int_(2)][py::str("ntype")];
            bool as_is = ntype.contains("as_is");
            bool transform = ntype.contains("transform");
            if (!as_is && !transform) continue;
            ++values;
            if (which_only_kinds(edge[py::int_(2)]).contains("transform")) {
                numbered = true;
                continue;
            }
            partitions.push_back(str_of(edge[py::int_(1)]));
            if (as_is && !transform) passed_on = edge[py::int_(1)];
        }
        if (numbered) return partitions;
        // A column passed on unchanged from one other, maybe through further CTEs.
        if (values != 1 || passed_on.is_none()) break;
        at = passed_on;
    }
    return {name};
}

bool groups_rows(py::handle query) {
    return py::isinstance(query, exp().attr("Select")) &&
           (parse::has(query, "group") || !parse::arg(query, "distinct").is_none());
}

bool numbers_rows(const std::vector<py::object>& windows) {
    for (const auto& window : windows)
        if (row_number(parse::arg(window, "this"))) return true;
    return false;
}

}  // namespace kv::cli::lineage::lineage
