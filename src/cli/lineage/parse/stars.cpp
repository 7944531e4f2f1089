// Stars that qualification reads wrongly or cannot expand: a star's REPLACE list (the library
// reads it as a rename list) put in place, and a star over a relation whose columns are not known,
// a finding of the model.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// Used for the class attribute arg_types, which lists a node's argument keys in their declared
// order.
py::object type_of(py::handle node) { return py::type::of(node); }

// The stars of a tree that hold a list of renamed columns, in the order in which the text writes
// them (the arguments of each node in their declared order).
void replace_stars_in_text_order(py::handle node, py::handle star_cls, py::handle expression_cls,
                                 std::vector<PyObject*>& out) {
    // The star is recorded before anything beneath it is walked, as its STAR token comes before
    // theirs in the text.
    if (py::isinstance(node, star_cls) && has(node, "replace")) out.push_back(node.ptr());
    py::object args = node.attr("args");
    // Only keys in arg_types are walked; in a list value, entries that are not expressions (plain
    // strings) are skipped.
    for (auto key : type_of(node).attr("arg_types")) {
        py::object value = args.attr("get")(key);
        if (py::isinstance<py::list>(value)) {
            for (auto child : value)
                if (py::isinstance(child, expression_cls))
                    replace_stars_in_text_order(child, star_cls, expression_cls, out);
        } else if (py::isinstance(value, expression_cls)) {
            replace_stars_in_text_order(value, star_cls, expression_cls, out);
        }
    }
}

}  // namespace

// Returns the select and the item for a star written directly as a select item: bare *, or t.*
// through its Column parent. A star anywhere else, such as in COUNT(*), yields a pair of nones.
std::pair<py::object, py::object> projection_of(py::handle star) {
    py::object item = py::reinterpret_borrow<py::object>(star);
    py::object parent = item.attr("parent");
    if (py::isinstance(parent, exp().attr("Column"))) {
        item = parent;
        parent = item.attr("parent");
    }
    if (!py::isinstance(parent, exp().attr("Select"))) return {py::none(), py::none()};
    for (auto projection : parent.attr("expressions"))
        if (projection.is(item)) return {parent, item};
    return {py::none(), py::none()};
}

// Tells, for each star, whether its list was written REPLACE (true) or RENAME (false). It matches
// the star's place among the tree's stars holding a list with the order of those keywords in the
// tokenized text.
std::vector<bool> replaces(const std::vector<py::object>& stars, py::handle tree,
                           const std::string& dialect, const std::string& text) {
    py::object dialect_object = dialect_of(dialect);
    py::object token_type = token_types();
    py::object replace_type = token_type.attr("REPLACE");
    py::object keywords = dialect_object.attr("tokenizer_class").attr("KEYWORDS");
    // A dialect that does not tokenize RENAME as the REPLACE token cannot have written RENAME, so
    // every list counts as REPLACE.
    if (!py::object(keywords.attr("get")("RENAME")).equal(replace_type))
        return std::vector<bool>(stars.size(), true);

    std::vector<bool> written;
    py::list tokens = dialect_object.attr("tokenize")(text);
    py::object star_type = token_type.attr("STAR");
    py::object except_type = token_type.attr("EXCEPT");
    py::object open_type = token_type.attr("L_PAREN");
    py::object close_type = token_type.attr("R_PAREN");
    auto type_at = [&](std::size_t i) { return py::object(tokens[i].attr("token_type")); };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!type_at(i).equal(star_type)) continue;
        std::size_t j = i + 1;
        // After a STAR token, each EXCEPT or REPLACE-typed keyword before an opening parenthesis
        // is a modifier. Only REPLACE-typed ones are recorded, keeping the list in step with the
        // tree's stars. E.g. `* EXCEPT (a) RENAME (b AS c)` records one false.
        while (j + 1 < tokens.size() && type_at(j + 1).equal(open_type) &&
               (type_at(j).equal(except_type) || type_at(j).equal(replace_type))) {
            if (type_at(j).equal(replace_type))
                written.push_back(upper(str_of(tokens[j].attr("text"))) == "REPLACE");
            // Depth counting skips the whole list, nested calls included. j stops on its closing
            // parenthesis and then moves past it to look for another modifier.
            int depth = 0;
            for (j = j + 1; j < tokens.size(); ++j) {
                if (type_at(j).equal(open_type)) ++depth;
                if (type_at(j).equal(close_type) && --depth == 0) break;
            }
            ++j;
        }
        // With the loop's increment, the scan resumes at j, so tokens inside the modifiers are not
        // read again.
        i = j - 1;
    }
    std::vector<PyObject*> ordered;
    replace_stars_in_text_order(tree, exp().attr("Star"), exp().attr("Expression"), ordered);
    std::vector<bool> out(stars.size(), false);
    // Were the text and the tree to disagree, the library's reading (a rename) stands.
    if (ordered.size() != written.size()) return out;
    for (std::size_t s = 0; s < stars.size(); ++s)
        for (std::size_t k = 0; k < ordered.size(); ++k)
            if (ordered[k] == stars[s].ptr()) out[s] = written[k];
    return out;
}

// For each entry, replaces the first expanded column of the same output name, searching from the
// star's position onward. An entry with no match leaves the items unchanged.
void put_replacements(const StarNote& note) {
    py::object items = arg(note.select, "expressions");
    for (auto entry : note.replaced) {
        std::string name = str_of(entry.attr("alias"));
        for (std::size_t k = note.position; k < py::len(items); ++k) {
            py::object item = items[py::int_(k)];
            py::object column =
                py::isinstance(item, exp().attr("Alias")) ? item.attr("this") : item;
            if (!py::isinstance(column, exp().attr("Column")) ||
                str_of(item.attr("alias_or_name")) != name)
                continue;
            py::object expression = entry.attr("this").attr("this");
            // The new alias gets a copy of the entry's identifier instead of sharing that node.
            item.attr("replace")(exp().attr("Alias")(
                "this"_a = expression, "alias"_a = entry.attr("args")["alias"].attr("copy")()));
            break;
        }
    }
}

// Builds the finding for an unexpanded star, naming the relations whose columns are unknown. It
// returns none when the star reads no named table or derived table.
py::object unexpanded_finding(const StarNote& note, const std::vector<const StarNote*>& unexpanded,
                              const std::vector<py::object>& unfollowed, py::handle schema) {
    bool qualified = py::isinstance(note.item, exp().attr("Column"));
    std::string qualifier = qualified ? str_of(note.item.attr("table")) : "";
    py::list sources = sources_written(note.select);

    // CTEs whose columns are not known: those that hold an unexpanded star or a pivot that cannot
    // be followed.
    auto within = [](py::object up, py::handle node) {
        while (!up.is_none() && !up.is(node)) up = up.attr("parent");
        return !up.is_none();
    };
    auto holds_unexpanded = [&](py::handle node) {
        for (const StarNote* other : unexpanded)
            if (within(other->select, node)) return true;
        for (const auto& pivot : unfollowed)
            if (within(pivot, node)) return true;
        return false;
    };
    py::object root = note.select;
    while (!root.attr("parent").is_none()) root = root.attr("parent");
    py::dict ctes;
    for (auto cte : root.attr("find_all")(exp().attr("CTE"))) ctes[cte.attr("alias")] = cte;

    bool reads_relation = false;
    std::vector<std::string> unknown;
    for (auto source : sources) {
        if (qualified && str_of(source.attr("alias_or_name")) != qualifier) continue;
        // Only a table named by an identifier counts. A CTE name is checked before the schema, so
        // a CTE shadows a schema table of that name. It is unknown only if it holds an unexpanded
        // star or an unfollowed pivot.
        if (py::isinstance(source, exp().attr("Table")) &&
            py::isinstance(source.attr("this"), exp().attr("Identifier"))) {
            reads_relation = true;
            py::str name(source.attr("name"));
            if (ctes.contains(name)) {
                if (holds_unexpanded(ctes[name])) unknown.push_back(name);
            } else if (!schema.contains(name)) {
                std::string full;
                // E.g. no catalog, db raw, table orders gives 'raw.orders'.
                for (const char* part : {"catalog", "db", "this"}) {
                    py::object value = arg(source, part);
                    if (value.is_none()) continue;
                    full += (full.empty() ? "" : ".") + str_of(value.attr("name"));
                }
                unknown.push_back(full);
            }
        } else if (py::isinstance(source, exp().attr("Subquery"))) {
            // Not named: qualification may have given it its name, and its own star's finding
            // names what it reads.
            reads_relation = true;
        }
    }
    if (!reads_relation) return py::none();
    std::string star = qualified ? qualifier + ".*" : "*";
    // E.g. qualifier o with unknown ['raw.orders'] gives "Star 'o.*' could not be expanded…: the
    // columns of 'raw.orders' are not known."
    std::string message = "Star '" + star + "' could not be expanded" + place_of(note.item, true);
    if (!unknown.empty()) {
        message += ": the columns of ";
        for (std::size_t i = 0; i < unknown.size(); ++i)
            message += (i ? ", '" : "'") + unknown[i] + "'";
        message += " are not known";
    }
    return optimize_error(message + ".");
}

}  // namespace kv::cli::lineage::parse
