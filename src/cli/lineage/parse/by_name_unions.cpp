// A UNION BY NAME that a CTE or a derived table holds: the library names its columns after its
// first branch alone, so a star over it, or a column that only a later branch has, misses the
// others. The warehouse names them after the first branch, then each later branch's new names;
// the first branch gets each later name as a NULL column, which changes no row of the result.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

using Names = std::vector<py::object>;

bool by_name(py::handle node) {
    return py::isinstance(node, exp().attr("Union")) && has(node, "by_name");
}

// Whether a set operation's columns are read by name: it is the body of a CTE or of a derived
// table (through parentheses), not one of the model's output or of a subquery of an expression.
bool read_by_name(py::handle set_op) {
    py::object node = py::reinterpret_borrow<py::object>(set_op);
    py::object parent = node.attr("parent");
    while (py::isinstance(parent, exp().attr("Paren"))) {
        node = parent;
        parent = node.attr("parent");
    }
    if (py::isinstance(parent, exp().attr("Union"))) return false;
    if (py::isinstance(parent, exp().attr("CTE"))) return true;
    if (!py::isinstance(parent, exp().attr("Subquery"))) return false;
    py::object clause = parent.attr("parent");
    return py::isinstance(clause, exp().attr("From")) || py::isinstance(clause, exp().attr("Join"));
}

// The identifiers that name a query's columns in order, or no value where one is not known (a
// star, an item without a name).
std::optional<Names> names_of(py::object query) {
    query = unparenthesised(query);
    if (py::isinstance(query, exp().attr("Select"))) {
        Names out;
        for (auto item : query.attr("expressions")) {
            py::object name = py::none();
            if (py::isinstance(item, exp().attr("Alias")))
                name = arg(item, "alias");
            else if (py::isinstance(item, exp().attr("Column")) &&
                     py::isinstance(arg(item, "this"), exp().attr("Identifier")))
                name = arg(item, "this");
            if (name.is_none() || str_of(name.attr("name")).empty()) return std::nullopt;
            out.push_back(name);
        }
        return out;
    }
    if (!py::isinstance(query, exp().attr("Union"))) return std::nullopt;
    auto left = names_of(query.attr("this"));
    if (!left || !by_name(query)) return left;
    auto right = names_of(query.attr("expression"));
    if (!right) return std::nullopt;
    std::set<std::string> known;
    for (const auto& name : *left) known.insert(lower(str_of(name.attr("name"))));
    for (const auto& name : *right)
        if (known.insert(lower(str_of(name.attr("name")))).second) left->push_back(name);
    return left;
}

// The first branch of a set operation whose columns are matched by name all the way down to it,
// or none (a branch matched by position lies between).
py::object first_branch(py::object set_op) {
    py::object node = set_op;
    while (by_name(node)) node = unparenthesised(node.attr("this"));
    return py::isinstance(node, exp().attr("Select")) ? node : py::object(py::none());
}

// The set operations to pad: each outermost UNION BY NAME read by name whose first branch is a
// select query.
std::vector<py::object> to_pad(const std::vector<py::object>& set_operations) {
    std::vector<py::object> out;
    for (const auto& set_op : set_operations)
        if (by_name(set_op) && read_by_name(set_op) && !first_branch(set_op).is_none())
            out.push_back(set_op);
    return out;
}

// Whether the first branch gained a column.
bool pad(py::object set_op, const Names& names, const Names& first_names) {
    std::set<std::string> held;
    for (const auto& name : first_names) held.insert(lower(str_of(name.attr("name"))));
    py::object first = first_branch(set_op);
    py::list items(first.attr("expressions"));
    bool padded = false;
    for (const auto& name : names) {
        if (!held.insert(lower(str_of(name.attr("name")))).second) continue;
        items.append(
            exp().attr("Alias")("this"_a = exp().attr("Null")(), "alias"_a = name.attr("copy")()));
        padded = true;
    }
    if (padded) first.attr("set")("expressions", items);
    return padded;
}

}  // namespace

void pad_by_name_unions(py::object tree, const std::vector<py::object>& set_operations,
                        EarlyQualification& early) {
    std::vector<py::object> padded = to_pad(set_operations);
    if (padded.empty()) return;
    py::object union_cls = exp().attr("Union");
    // Where a branch's names are not known (a star), those of the qualified copy, whose set
    // operations stand where the tree's do, in the order of the same walk.
    py::list copied;
    bool looked = false;
    auto copy_of = [&](py::handle set_op) -> py::object {
        if (!looked) {
            looked = true;
            py::object copy = early.copy();
            if (!copy.is_none()) copied = py::list(copy.attr("find_all")(union_cls));
        }
        std::size_t index = 0;
        for (auto node : tree.attr("find_all")(union_cls)) {
            if (node.is(set_op)) break;
            ++index;
        }
        return index < copied.size() ? py::object(copied[index]) : py::object(py::none());
    };
    for (const auto& set_op : padded) {
        auto names = names_of(set_op);
        auto first_names = names_of(first_branch(set_op));
        if (!names || !first_names) {
            py::object copy = copy_of(set_op);
            if (copy.is_none() || !by_name(copy) || first_branch(copy).is_none()) continue;
            names = names_of(copy);
            first_names = names_of(first_branch(copy));
            if (!names || !first_names) continue;
        }
        if (pad(set_op, *names, *first_names)) early.tree_changed();
    }
}

}  // namespace kv::cli::lineage::parse
