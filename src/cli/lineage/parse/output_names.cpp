// Qualification of a model's tree with the names the warehouse gives a query's columns: the SQL
// library's own steps, scope by scope, except that a star lists its sources in the order of the
// FROM and JOIN clauses, and that in DuckDB two columns of one query never share a name.
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

py::object qualify_columns_module() { return imports::module("sqlglot.optimizer.qualify_columns"); }

// The library lists a scope's tables before its derived tables and table functions, and a star
// takes its sources in that order; the warehouse takes them as the FROM and JOIN clauses write
// them, which is what the columns' positions (and DuckDB's names for the same name twice) follow.
void order_sources_as_written(py::handle scope) {
    py::object select = scope.attr("expression");
    if (!py::isinstance(select, exp().attr("Select"))) return;
    bool stars = false;
    for (auto item : select.attr("expressions")) stars = stars || item.attr("is_star").cast<bool>();
    if (!stars) return;
    py::list written = sources_written(select);
    if (written.size() < 2) return;
    py::dict selected = scope.attr("selected_sources");
    py::dict ordered;
    for (auto source : written) {
        py::str name(source.attr("alias_or_name"));
        if (selected.contains(name) && !ordered.contains(name)) ordered[name] = selected[name];
    }
    for (auto item : selected)
        if (!ordered.contains(item.first)) ordered[item.first] = item.second;
    if (!py::list(ordered).equal(py::list(selected))) scope.attr("_selected_sources") = ordered;
}

// The positions of the select items that DuckDB names after their own text ("CAST(amount AS
// INTEGER)", "'x'"), where the library names them after a column or a value they hold: no alias,
// a name of the library's own, and not a column passed on under its own name.
std::vector<bool> named_by_their_text(py::handle select) {
    std::vector<bool> out;
    py::object alias_cls = exp().attr("Alias");
    py::object subquery_cls = exp().attr("Subquery");
    for (auto item : select.attr("expressions")) {
        py::object value = py::reinterpret_borrow<py::object>(item);
        out.push_back(!py::isinstance(value, alias_cls) && !py::isinstance(value, subquery_cls) &&
                      !value.attr("is_star").cast<bool>() && !keeps_its_name(value) &&
                      !str_of(value.attr("output_name")).empty());
    }
    return out;
}

// The mark on an output item whose name only the warehouse knows (see `named_by_their_text`), in
// the metadata of the tree's nodes, which survives the library's copies.
constexpr const char* kNamedByText = "kestrovan_named_by_text";

// The select query whose items name the columns of a source of `scope` (a derived table's or a
// CTE's, the first branch of its set operations), or none.
py::object query_of_source(py::handle scope, const std::string& name) {
    py::object source = scope.attr("sources").attr("get")(name);
    if (!py::isinstance(source, imports::sqlglot_scope().attr("Scope"))) return py::none();
    py::object query = source.attr("expression");
    while (py::isinstance(query, exp().attr("Union"))) query = query.attr("this");
    return py::isinstance(query, exp().attr("Select")) ? query : py::object(py::none());
}

// Whether the item of a query was marked as named after its text, read without giving the item
// the metadata dictionary that asking for it makes.
bool marked_named_by_text(py::handle item) {
    py::object meta = item.attr("_meta");
    return !meta.is_none() && truth(meta.attr("get")(kNamedByText));
}

// For each source of one scope that a query of the model gives (by the source's name): the marks
// of its items by output name, the first item of a name deciding; empty where no item is marked,
// which is the common case, learnt without asking any item its name.
using SourceMarks = std::map<std::string, std::map<std::string, bool>>;

const std::map<std::string, bool>& marks_of_source(py::handle scope, const std::string& source,
                                                   SourceMarks& known) {
    auto found = known.find(source);
    if (found != known.end()) return found->second;
    std::map<std::string, bool>& marks = known[source];
    py::object query = query_of_source(scope, source);
    if (query.is_none()) return marks;
    py::list items(query.attr("expressions"));
    bool any = false;
    for (auto read : items) any = any || marked_named_by_text(read);
    if (!any) return marks;
    for (auto read : items)
        marks.emplace(str_of(read.attr("alias_or_name")), marked_named_by_text(read));
    return marks;
}

// Whether an item passes on, under its own name, a column of a source whose name only the
// warehouse knows.
bool passes_on_text_named(py::handle scope, py::handle item, SourceMarks& known) {
    if (!py::isinstance(item, exp().attr("Alias"))) return false;
    py::object column = item.attr("this");
    if (!py::isinstance(column, exp().attr("Column"))) return false;
    std::string name = str_of(column.attr("name"));
    if (str_of(item.attr("alias")) != name) return false;
    const auto& marks = marks_of_source(scope, str_of(column.attr("table")), known);
    auto mark = marks.find(name);
    return mark != marks.end() && mark->second;
}

// DuckDB's names for the columns of one query, put in place of the library's: a name met a second
// time (whatever its case) becomes the first of name_1, name_2, … that is still free. The name of
// an item that DuckDB names after its text (here or in the source a star passed it on from) is
// not known here; it never takes another column's name, and where the library's name for it is
// taken it gets a made-up name of its own, which the catalog replaces where it is a column of the
// model.
void name_as_duckdb(py::handle scope, const std::vector<bool>& by_text) {
    py::list items(scope.attr("expression").attr("expressions"));
    std::size_t count = items.size();
    std::vector<std::string> names(count);
    std::vector<bool> known(count, false);
    SourceMarks source_marks;
    for (std::size_t i = 0; i < count; ++i) {
        py::object item = items[i];
        if (item.attr("is_star").cast<bool>()) continue;
        names[i] = str_of(item.attr("alias_or_name"));
        bool text_named =
            (i < by_text.size() && by_text[i]) || passes_on_text_named(scope, item, source_marks);
        if (text_named) item.attr("meta")[kNamedByText] = true;
        known[i] = !text_named && !generated_column_name(names[i]);
    }
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < count; ++i) {
        if (!known[i]) continue;
        std::string name = names[i];
        if (!taken.insert(lower(name)).second) {
            for (std::size_t k = 1;; ++k) {
                name = names[i] + "_" + std::to_string(k);
                if (taken.insert(lower(name)).second) break;
            }
            rename_item(items[i], name);
        }
    }
    std::size_t next = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (known[i] || names[i].empty()) continue;
        if (taken.insert(lower(names[i])).second) continue;
        std::string name;
        do {
            name = "_col_" + std::to_string(next++);
        } while (!taken.insert(name).second);
        rename_item(items[i], name);
    }
}

// `schema` is a schema object already.
py::object qualify_columns(py::object expression, py::object schema, bool duckdb) {
    ScopeSteps steps;
    steps.before_stars = order_sources_as_written;
    // Whether the scope's query is a select query, and the positions of its items named after
    // their text, read while the items are still as written.
    py::object select_cls = exp().attr("Select");
    bool select = false;
    std::vector<bool> by_text;
    if (duckdb) {
        steps.before_outputs = [&](py::handle scope) {
            select = py::isinstance(scope.attr("expression"), select_cls);
            by_text = select ? named_by_their_text(scope.attr("expression")) : std::vector<bool>();
        };
        steps.after_outputs = [&](py::handle scope) {
            if (select) name_as_duckdb(scope, by_text);
        };
    }
    return qualify_scopes(expression, schema, py::bool_(true), true, steps);
}

}  // namespace

bool rename_item(py::handle item, const std::string& name) {
    py::object alias = arg(item, "alias");
    py::object identifier_cls = exp().attr("Identifier");
    if (py::isinstance(alias, identifier_cls)) {
        item.attr("set")("alias",
                         identifier_cls("this"_a = name, "quoted"_a = alias.attr("quoted")));
    } else if (py::isinstance(alias, exp().attr("TableAlias"))) {
        py::object old = arg(alias, "this");
        py::object quoted = old.is_none() ? py::object(py::bool_(false)) : old.attr("quoted");
        alias.attr("set")("this", identifier_cls("this"_a = name, "quoted"_a = quoted));
    } else {
        return false;
    }
    return true;
}

py::object qualify_as_warehouse(py::object tree, py::object schema, const std::string& dialect) {
    if (py::isinstance<py::dict>(schema)) schema = names_read_as_written(schema, dialect);
    schema = imports::module("sqlglot.schema").attr("ensure_schema")(schema, "dialect"_a = dialect);
    tree = imports::module("sqlglot.optimizer.normalize_identifiers")
               .attr("normalize_identifiers")(tree, "dialect"_a = dialect);
    tree = imports::module("sqlglot.optimizer.qualify_tables")
               .attr("qualify_tables")(tree, "db"_a = py::none(), "catalog"_a = py::none(),
                                       "schema"_a = schema);
    if (truth(dialect_of(dialect).attr("PREFER_CTE_ALIAS_COLUMN")))
        tree = qualify_columns_module().attr("pushdown_cte_alias_columns")(tree);
    return qualify_columns(tree, schema, dialect == "duckdb");
}

}  // namespace kv::cli::lineage::parse
