// The branches of a query's own set operations, matched as SQL matches them: by position, under the
// names of the first (leftmost) branch; UNION ... BY NAME by name. Each item of a later branch is
// renamed after the item at its position in the first, so that its edges land on the table's own
// column; a branch that cannot be matched is named so that it can be left out.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

bool parenthesises(py::handle node) {
    return py::isinstance(node, exp().attr("Paren")) ||
           (py::isinstance(node, exp().attr("Subquery")) && str_of(node.attr("alias")).empty());
}

py::object without_parentheses(py::object operand) {
    while (parenthesises(operand)) operand = operand.attr("this");
    return operand;
}

std::vector<std::pair<py::object, std::string>> enclosing_set_operations(py::handle query) {
    std::vector<std::pair<py::object, std::string>> out;
    py::object union_cls = exp().attr("Union");
    py::object child = py::reinterpret_borrow<py::object>(query);
    for (py::object up = child.attr("parent"); !up.is_none(); up = up.attr("parent")) {
        if (py::isinstance(up, union_cls)) {
            std::string key = str_of(child.attr("arg_key"));
            if (key != "this" && key != "expression") break;
            out.emplace_back(up, std::move(key));
        } else if (!parenthesises(up)) {
            break;
        }
        child = up;
    }
    return out;
}

namespace {

// The output names of a query: one identifier per column, in order.
using Names = std::vector<py::object>;

class Matching {
  public:
    Matching(std::vector<py::object>& unmatched, std::string& problem, const std::string& dialect)
        : unmatched(unmatched), problem(problem), dialect(dialect) {}

    // A query whose columns are to be named `names`, or keep their own names (no value).
    void match(py::object query, const std::optional<Names>& names);

  private:
    py::object union_cls = exp().attr("Union");
    py::object select_cls = exp().attr("Select");
    py::object alias_cls = exp().attr("Alias");
    py::object column_cls = exp().attr("Column");
    py::object identifier_cls = exp().attr("Identifier");
    py::object subquery_cls = exp().attr("Subquery");
    py::object table_alias_cls = exp().attr("TableAlias");
    std::vector<py::object>& unmatched;
    std::string& problem;
    const std::string& dialect;

    bool by_name(py::handle set_op) const {
        return truth(set_op.attr("args").attr("get")("by_name"));
    }

    // The identifier that names an item's column, or none: a star, or an item without a name.
    // A subquery (a scalar one left without an alias) carries its name as a table alias.
    py::object item_name(py::handle item) const {
        if (py::isinstance(item, alias_cls)) return item.attr("args").attr("get")("alias");
        if (py::isinstance(item, subquery_cls)) {
            py::object alias = item.attr("args").attr("get")("alias");
            if (py::isinstance(alias, table_alias_cls))
                return alias.attr("args").attr("get")("this");
        }
        if (py::isinstance(item, column_cls)) {
            py::object part = item.attr("args").attr("get")("this");
            if (py::isinstance(part, identifier_cls)) return part;
        }
        return py::none();
    }

    // The names of a query's columns, or no value where they cannot be known (a star whose
    // columns the catalog does not give, an item that the warehouse expands, a branch that is no
    // select query).
    std::optional<Names> names_of(py::object query) {
        query = without_parentheses(query);
        if (py::isinstance(query, select_cls)) {
            Names names;
            for (auto item : query.attr("expressions")) {
                py::object name = item_name(item);
                if (name.is_none()) {
                    note("a branch selects a star whose columns are not known");
                    return std::nullopt;
                }
                if (parse::warehouse_expands(item, dialect)) {
                    note("a branch selects a COLUMNS expression, whose columns are not known");
                    return std::nullopt;
                }
                names.push_back(name);
            }
            return names;
        }
        if (!py::isinstance(query, union_cls)) {
            note("a branch is not a select query");
            return std::nullopt;
        }
        auto left = names_of(query.attr("this"));
        if (!by_name(query) || !left) return left;
        auto right = names_of(query.attr("expression"));
        if (!right) return std::nullopt;
        Names names = *left;
        for (const auto& name : *right)
            if (!position_of(names, name)) names.push_back(name);
        return names;
    }

    static std::optional<std::size_t> position_of(const Names& names, py::handle name) {
        std::string text = str_of(name.attr("name"));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (str_of(names[i].attr("name")) == text) return i;
        return std::nullopt;
    }

    void note(const std::string& why) {
        if (problem.empty()) problem = why;
    }

    void leave_out(py::object query) {
        query = without_parentheses(query);
        if (py::isinstance(query, union_cls)) {
            leave_out(query.attr("this"));
            leave_out(query.attr("expression"));
        } else {
            unmatched.push_back(query);
        }
    }

    // Each item of a select query takes the name at its position; a query of another width, or
    // one whose columns are not known, is left out.
    void rename_items(py::object select, const Names& names) {
        py::list items(select.attr("expressions"));
        auto own = names_of(select);
        if (!own) {
            unmatched.push_back(select);
            return;
        }
        // Branches of other widths are named where the SQL is read, wherever they stand: here
        // the branch is only left out.
        if (own->size() != names.size()) {
            unmatched.push_back(select);
            return;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object item = items[i];
            if (str_of((*own)[i].attr("name")) == str_of(names[i].attr("name"))) continue;
            py::object alias = item.attr("args").attr("get")("alias");
            if (py::isinstance(item, alias_cls)) {
                item.attr("set")("alias", names[i].attr("copy")());
            } else if (py::isinstance(alias, table_alias_cls)) {
                alias.attr("set")("this", names[i].attr("copy")());
            } else {
                item.attr("replace")(
                    alias_cls("this"_a = item.attr("copy")(), "alias"_a = names[i].attr("copy")()));
            }
        }
    }
};

void Matching::match(py::object query, const std::optional<Names>& names) {
    query = without_parentheses(query);
    if (py::isinstance(query, select_cls)) {
        if (names) rename_items(query, *names);
        return;
    }
    // A branch of another kind (VALUES) reads no column: nothing to name.
    if (!py::isinstance(query, union_cls)) return;
    py::object left = query.attr("this");
    py::object right = query.attr("expression");
    if (!by_name(query)) {
        std::optional<Names> target = names ? names : names_of(left);
        match(left, target);
        if (target)
            match(right, target);
        else
            leave_out(right);
        return;
    }
    if (!names) {
        match(left, std::nullopt);
        match(right, std::nullopt);
        return;
    }
    // By name inside a set operation matched by position: the columns of this one are the
    // left branch's, then the right branch's new names; each takes the name at its position.
    auto own = names_of(query);
    auto left_names = names_of(left);
    auto right_names = names_of(right);
    if (!own || !left_names || !right_names || own->size() != names->size()) {
        leave_out(query);
        return;
    }
    for (const auto& [side, side_names] :
         {std::pair{left, *left_names}, std::pair{right, *right_names}}) {
        Names renamed;
        for (const auto& name : side_names) renamed.push_back((*names)[*position_of(*own, name)]);
        match(side, renamed);
    }
}

// The set operations that split `root` and are not themselves a branch of another one.
py::list outermost_set_operations(py::object root) {
    py::object union_cls = exp().attr("Union");
    py::list out;
    for (auto node : root.attr("find_all")(union_cls)) {
        if (!parse::own_set_operation(node, root)) continue;
        py::object child = py::reinterpret_borrow<py::object>(node);
        py::object parent = child.attr("parent");
        while (!parent.is_none() && !child.is(root) && parenthesises(parent)) {
            child = parent;
            parent = child.attr("parent");
        }
        bool branch = !child.is(root) && py::isinstance(parent, union_cls) &&
                      (str_of(child.attr("arg_key")) == "this" ||
                       str_of(child.attr("arg_key")) == "expression");
        if (!branch) out.append(node);
    }
    return out;
}

}  // namespace

void match_branches_by_position(py::object root, std::vector<py::object>& unmatched,
                                std::string& problem, const std::string& dialect) {
    for (auto set_op : outermost_set_operations(root)) {
        Matching matching(unmatched, problem, dialect);
        matching.match(py::reinterpret_borrow<py::object>(set_op), std::nullopt);
    }
}

}  // namespace kv::cli::lineage::lineage
