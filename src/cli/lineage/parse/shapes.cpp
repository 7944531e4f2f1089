// Shapes that the SQL library's qualification reads wrongly or cannot walk, put right for column
// lineage (PIVOT and UNPIVOT, stars, unnamed items and named arguments, each in a file of its own)
// and turned into findings of the model after it. SQL that is no query at all ends the model's
// analysis.
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"
#include "py/errors.hpp"

namespace kv::cli::lineage::parse {

namespace {

// A query, or DuckDB's PIVOT statement.
bool is_query(py::handle tree) {
    for (const char* cls : {"Subqueryable", "Subquery", "Values"})
        if (py::isinstance(tree, exp().attr(cls))) return true;
    return py::isinstance(tree, exp().attr("Pivot")) && is_statement(tree);
}

bool holds_item(py::handle select, py::handle item) {
    py::object items = arg(select, "expressions");
    if (items.is_none()) return false;
    for (auto projection : items)
        if (projection.is(item)) return true;
    return false;
}

// Whether a query's columns are columns of the model: it is the main query, a CTE, a derived table
// or a branch of one of them; not a subquery that an expression reads (EXISTS, IN, a value).
bool gives_columns(py::handle select) {
    py::object node = py::reinterpret_borrow<py::object>(select);
    py::object parent = node.attr("parent");
    while (py::isinstance(parent, exp().attr("Union")) ||
           py::isinstance(parent, exp().attr("Subquery")) ||
           py::isinstance(parent, exp().attr("Paren"))) {
        node = parent;
        parent = node.attr("parent");
    }
    if (parent.is_none()) return true;
    for (const char* cls : {"CTE", "From", "Join", "Lateral"})
        if (py::isinstance(parent, exp().attr(cls))) return true;
    return false;
}

}  // namespace

ShapeNotes prepare_shapes(py::object& tree, const TreeShapes& shapes, const std::string& dialect,
                          const std::string& text) {
    if (!is_query(tree))
        err::raise(imports::sqlglot_errors().attr("ParseError"), "The model's SQL is not a query");
    ShapeNotes notes;
    name_named_arguments(shapes.named_arguments);
    name_struct_keys(shapes.structs);
    unread_comprehension_variables(shapes.comprehensions);
    notes.pivots_a_cte = name_pivoted_ctes(shapes.pivots, tree);
    bool rewritten = false;
    for (const auto& pivot : shapes.pivots) {
        std::string fault = pivot_fault(pivot);
        if (fault.empty() && has(pivot, "unpivot")) fault = unqualifiable_fault(pivot);
        if (!fault.empty()) {
            notes.findings.append(optimize_error(pivot_message(pivot, fault)));
            notes.unfollowed.push_back(pivot);
            if (has(pivot, "unpivot")) {
                unread_made_names(pivot);
                notes.without_links = true;
            } else if (is_statement(pivot)) {
                lift_statement_into_cte(pivot);
            }
            continue;
        }
        if (has(pivot, "unpivot")) {
            present_as_pivot(pivot);
            notes.unpivots.push_back(pivot);
            continue;
        }
        if (!is_statement(pivot)) continue;
        py::object select = statement_as_select(pivot, dialect);
        if (pivot.is(tree))
            tree = select;
        else
            pivot.attr("replace")(select);
        rewritten = true;
    }
    name_unaliased_items(tree);
    notes.star_names = note_star_names(tree);
    // A statement read anew brings its own stars, and those of the one it replaced are gone.
    std::vector<py::object> stars = shapes.stars;
    if (rewritten) {
        stars.clear();
        for (auto star : tree.attr("find_all")(exp().attr("Star")))
            stars.push_back(py::reinterpret_borrow<py::object>(star));
    }

    std::vector<py::object> listing;
    std::vector<std::size_t> listing_notes;
    for (const auto& star : stars) {
        auto [select, item] = projection_of(star);
        if (select.is_none()) continue;
        StarNote note;
        note.select = select;
        note.item = item;
        for (auto projection : select.attr("expressions")) {
            if (projection.is(item)) break;
            if (!py::isinstance(projection, exp().attr("Star")) &&
                !projection.attr("is_star").cast<bool>())
                ++note.position;
        }
        if (has(star, "replace")) {
            listing.push_back(star);
            listing_notes.push_back(notes.stars.size());
        }
        notes.stars.push_back(note);
    }
    if (!listing.empty()) {
        std::vector<bool> replacing = replaces(listing, tree, dialect, text);
        for (std::size_t i = 0; i < listing.size(); ++i) {
            if (!replacing[i]) continue;
            // In parentheses the expression has no name of its own, so the library's expansion
            // renames nothing by it; it is still qualified where it stands.
            for (auto entry : arg(listing[i], "replace")) {
                entry.attr("set")("this", exp().attr("Paren")("this"_a = entry.attr("this")));
                notes.stars[listing_notes[i]].replaced.append(entry);
            }
        }
    }
    return notes;
}

py::list shape_findings(const ShapeNotes& notes, py::handle filtered_schema) {
    for (const auto& pivot : notes.unpivots) {
        pivot.attr("set")("unpivot", true);
        pivot.attr("set")("columns", py::none());
    }
    if (!notes.star_names.is_none()) name_star_columns(notes.star_names);
    py::list findings = notes.findings.attr("copy")();
    std::vector<const StarNote*> unexpanded;
    for (const auto& note : notes.stars) {
        if (holds_item(note.select, note.item)) {
            unexpanded.push_back(&note);
            continue;
        }
        put_replacements(note);
        drop_excluded_join_keys(note);
    }
    for (const StarNote* note : unexpanded) {
        if (!gives_columns(note->select)) continue;
        py::object finding =
            unexpanded_finding(*note, unexpanded, notes.unfollowed, filtered_schema);
        if (!finding.is_none()) findings.append(finding);
    }
    return findings;
}

}  // namespace kv::cli::lineage::parse
