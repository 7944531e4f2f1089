// The SQL analysis behind column lineage. Relation names are swapped for single placeholder
// identifiers ("a_____b_____c") so the parser sees each dbt relation as one table; every model is
// parsed, qualified and optimised in the project's dialect, and problems become records, never
// errors, so one broken model never hides the lineage of the others.
#include "cli/lineage/parse.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/utils/graphs.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::parse {

namespace {

constexpr const char* kModule = "kestrovan.cli.lineage.parse";
constexpr const char* kSeparator = "_____";

std::string erase_char(std::string text, char c) {
    std::erase(text, c);
    return text;
}

// Unicode case mappings, as Python applies them.
std::string upper(const std::string& text) {
    return py::str(text).attr("upper")().cast<std::string>();
}
std::string lower(const std::string& text) {
    return py::str(text).attr("lower")().cast<std::string>();
}

py::object exp() { return imports::sqlglot_exp(); }

py::object module_attr(const char* name) { return imports::module(kModule).attr(name); }

py::list one(py::object value) {
    py::list out;
    out.append(std::move(value));
    return out;
}

}  // namespace

// --- relation placeholders ---------------------------------------------------------------------

std::string relation_placeholder(const std::string& relation_name, const std::string& dialect) {
    if (dialect == "duckdb" || dialect == "postgres" || dialect == "redshift")
        return lower(utils::strings::replace_all(erase_char(relation_name, '"'), ".", kSeparator));
    if (dialect == "snowflake")
        return upper(utils::strings::replace_all(erase_char(relation_name, '"'), ".", kSeparator));
    if (dialect == "bigquery" || dialect == "databricks") {
        py::list parts = py::str(relation_name).attr("split")(".");
        // BigQuery drops its project, Databricks its catalog (only when there is one).
        if (dialect == "bigquery" || parts.size() > 2) parts.attr("pop")(0);
        std::string joined = py::str(".").attr("join")(parts).cast<std::string>();
        joined = erase_char(erase_char(joined, '`'), '-');
        return lower(utils::strings::replace_all(joined, ".", kSeparator));
    }
    return relation_name;
}

py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup,
                      bool lower_last) {
    std::vector<py::list> split;
    for (auto name : names) split.push_back(py::str(name).attr("split")("."));
    for (auto& parts : split) {
        py::object first = parts[0];
        if (find_replace.contains(first)) {
            py::object relation = find_replace[first];
            if (lookup.contains(relation)) parts[0] = lookup[relation];
        }
    }
    py::list out;
    for (auto& parts : split) {
        if (lower_last) {
            std::size_t last = parts.size() - 1;
            parts[last] = py::str(parts[last]).attr("lower")();
        }
        out.append(py::str(".").attr("join")(parts));
    }
    return out;
}

// Whether a set operation under `root` is one of the query's own: reached from the root through
// set operations, parentheses, CTEs and the tables of FROM and JOIN clauses only. A set operation
// inside a subquery of a condition, a select item or a join condition (or inside a lateral
// subquery) is part of that subquery, not a branch of the query.
bool own_set_operation(py::handle node, py::handle root) {
    py::object e = exp();
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (!current.is(root)) {
        py::object parent = current.attr("parent");
        if (parent.is_none()) return true;
        std::string key = py::str(current.attr("arg_key"));
        bool through =
            (py::isinstance(parent, e.attr("Union")) && (key == "this" || key == "expression")) ||
            (key == "this" &&
             (py::isinstance(parent, e.attr("Subquery")) ||
              py::isinstance(parent, e.attr("Paren")) || py::isinstance(parent, e.attr("From")) ||
              py::isinstance(parent, e.attr("Join")) || py::isinstance(parent, e.attr("CTE")))) ||
            (py::isinstance(parent, e.attr("Select")) && (key == "from" || key == "joins")) ||
            key == "with" || py::isinstance(parent, e.attr("With"));
        if (!through) return false;
        current = parent;
    }
    return true;
}

namespace {

// --- tree helpers --------------------------------------------------------------------------------

py::object unquote_identifier(py::object node) {
    if (!py::isinstance(node, exp().attr("Identifier"))) return node;
    return exp().attr("Identifier")("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object unquote_table_identifier(py::object node) {
    if (!py::isinstance(node, exp().attr("Identifier"))) return node;
    if (!py::isinstance(node.attr("parent"), exp().attr("Table"))) return node;
    return exp().attr("Identifier")("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object remove_comments(py::object node) {
    node.attr("comments") = py::none();
    return node;
}

void adj_sqlglot_transform(py::object ast_, py::object transform_func) {
    if (ast_.is_none()) return;
    ast_.attr("transform")(transform_func, "copy"_a = false);
}

// The optimiser's subquery unnesting takes a branch of a set operation inside a subquery, or the
// query of a lateral subquery, for a subquery of its own: it keeps that branch and drops the
// others, or puts a column in place of the lateral subquery. `misread` tells whether the tree
// holds such a shape; the schema's walk finds them at no further cost.
py::dict filter_schema_noting(py::object parsed_sql, py::object schema, bool& misread) {
    py::object table_cls = exp().attr("Table");
    py::object lateral_cls = exp().attr("Lateral");
    py::object subquery_cls = exp().attr("Subquery");
    py::set names;
    misread = false;
    for (auto node : parsed_sql.attr("find_all")(table_cls, lateral_cls, exp().attr("Union"))) {
        if (py::isinstance(node, table_cls)) {
            std::string name = py::str(node.attr("name"));
            if (name.find(kSeparator) != std::string::npos) names.add(py::str(name));
        } else if (!misread) {
            misread = py::isinstance(node, lateral_cls)
                          ? py::isinstance(node.attr("this"), subquery_cls)
                          : !own_set_operation(node, parsed_sql);
        }
    }
    py::dict out;
    for (auto item : schema.attr("items")()) {
        if (names.contains(item[py::int_(0)])) out[item[py::int_(0)]] = item[py::int_(1)];
    }
    return out;
}

py::dict filter_schema(py::object parsed_sql, py::object schema) {
    bool misread = false;
    return filter_schema_noting(parsed_sql, schema, misread);
}

// --- model selection -----------------------------------------------------------------------------

py::object get_node_list(py::object node_ids, py::object table_dag_adj) {
    if (node_ids.is_none()) return py::none();
    py::list kept;
    for (auto id : node_ids)
        if (table_dag_adj.attr("has_node")(id).cast<bool>()) kept.append(id);
    return kept;
}

// The part of the reverse of `graph` (edges pointing downstream) that a search from `starts`
// going `depth` levels down can walk: the nodes within that many levels below a start (all of
// them without a limit), and every edge into them reversed. Its edges come in the graph's node
// order, as in a reversed copy of the whole graph, so a depth-limited depth-first search (whose
// finds depend on that order) finds the same over it; a copy of the whole graph would cost a
// small selection the size of the project.
py::object reversed_below(py::object graph, py::handle starts, py::object depth) {
    py::object predecessors = graph.attr("pred");
    py::set near;
    py::list level;
    for (auto start : starts) {
        if (near.contains(start)) continue;
        near.add(start);
        level.append(start);
    }
    // A depth that is not a whole number reaches as far as no limit would: more nodes than the
    // search walks is harmless.
    bool limited = py::isinstance<py::int_>(depth);
    long long levels = limited ? depth.cast<long long>() : 0;
    for (long long done = 0; level.size() > 0 && (!limited || done < levels); ++done) {
        py::list next;
        for (auto node : level) {
            for (auto above : predecessors[node]) {
                if (near.contains(above)) continue;
                near.add(above);
                next.append(above);
            }
        }
        level = next;
    }
    py::object reversed = imports::networkx().attr("DiGraph")();
    py::object successors = graph.attr("succ");
    for (auto node : graph) {
        if (!near.contains(node)) continue;
        reversed.attr("add_node")(node);
        for (auto below : successors[node])
            if (near.contains(below)) reversed.attr("add_edge")(below, node);
    }
    return reversed;
}

py::tuple filter_model_graph(py::object table_dag_adj, py::object node_ids,
                             py::object adj_predecessor_depth, py::object adj_successor_depth) {
    py::object node_id_list = get_node_list(node_ids, table_dag_adj);
    if (node_id_list.is_none()) {
        // Two lists, not one list twice: a caller that extends one selection must not grow the
        // other.
        py::list all(table_dag_adj.attr("nodes"));
        py::list all_with_parents(table_dag_adj.attr("nodes"));
        return py::make_tuple(table_dag_adj, table_dag_adj, all, all_with_parents);
    }
    py::list exclude;
    exclude.append(true);
    exclude.append(false);
    py::list outs;
    outs.append(py::list());
    outs.append(py::list());
    py::list up_depths;
    up_depths.append(adj_predecessor_depth);
    up_depths.append(adj_predecessor_depth + py::int_(1));
    py::list up = utils::graphs::add_parents(table_dag_adj, outs, node_id_list, up_depths, exclude);
    py::list down_depths;
    down_depths.append(adj_successor_depth);
    down_depths.append(adj_successor_depth);
    py::object reversed = reversed_below(table_dag_adj, node_id_list, adj_successor_depth);
    py::list down = utils::graphs::add_parents(reversed, up, node_id_list, down_depths, exclude);
    py::object full = down[0];
    py::object with_parents = down[1];
    return py::make_tuple(table_dag_adj.attr("subgraph")(full),
                          table_dag_adj.attr("subgraph")(with_parents), full, with_parents);
}

}  // namespace

py::list dropped_id_records(py::object node_ids, py::object model_graph, py::object dialect) {
    py::list records;
    if (node_ids.is_none()) return records;
    py::set named;
    for (auto id : node_ids) {
        if (model_graph.attr("has_node")(id).cast<bool>() || named.contains(id)) continue;
        named.add(id);
        records.append(lib::errors::make_error(
            py::reinterpret_borrow<py::object>(id), "FILE_NOT_FOUND",
            py::str("Node not found in the model graph: " + str_of(id)), dialect));
    }
    return records;
}

py::dict node_link_in_order(py::object graph) {
    py::dict data = imports::networkx().attr("node_link_data")(graph, "edges"_a = "links");
    py::object sorted = imports::builtins().attr("sorted");
    py::object itemgetter = imports::module("operator").attr("itemgetter");
    data["nodes"] = sorted(data["nodes"], "key"_a = itemgetter("id"));
    for (auto link : data["links"]) {
        py::object kinds = link.attr("get")("ntype");
        if (!kinds.is_none()) link[py::str("ntype")] = sorted(kinds);
    }
    data["links"] = sorted(data["links"], "key"_a = itemgetter("source", "target"));
    return data;
}

py::tuple get_table_lineage_only(py::object proj, py::object node_ids, py::object predecessor_depth,
                                 py::object successor_depth) {
    proj.attr("build_model_graph")("include_sources"_a = true);
    py::tuple selection =
        filter_model_graph(proj.attr("model_graph"), node_ids, predecessor_depth, successor_depth);
    py::object nodes = proj.attr("manifest")[py::str("nodes")];
    py::dict paths;
    for (auto id : selection[3]) {
        py::object entry = nodes.attr("get")(id);
        paths[id] = entry.is_none() ? py::none() : entry.attr("get")("original_file_path");
    }
    py::object empty = imports::networkx().attr("DiGraph")();
    // Without such records the problems are the empty mapping they always were.
    py::list dropped = dropped_id_records(node_ids, proj.attr("model_graph"), proj.attr("dialect"));
    py::object problems = dropped.size() > 0 ? py::object(dropped) : py::object(py::dict());
    return py::make_tuple(node_link_in_order(empty),
                          node_link_in_order(selection[1].attr("reverse")()), problems, paths);
}

namespace {

// --- qualification checks and problem records ------------------------------------------------

// Any sequence of nodes is accepted, a tuple as well as a list. The answer is a new sequence
// of the caller's kind: the caller's own list is never extended in place.
py::object get_parents(py::object tpl) {
    py::list out;
    for (auto node : tpl) out.append(node);
    if (out.size() > 0) {
        py::object node = out[out.size() - 1].attr("parent");
        while (!node.is_none()) {
            out.append(node);
            node = node.attr("parent");
        }
    }
    if (py::isinstance<py::tuple>(tpl)) return py::tuple(out);
    return out;
}

py::object get_lowest_cte(py::object tpl) {
    for (auto node : get_parents(tpl))
        if (py::isinstance(node, exp().attr("CTE"))) return node.attr("alias");
    return py::none();
}

py::object optimize_error(const std::string& message) {
    return imports::sqlglot_errors().attr("OptimizeError")(message);
}

std::string place_of(py::handle column, bool unresolved) {
    py::object cte = get_lowest_cte(one(py::reinterpret_borrow<py::object>(column)));
    bool in_cte = !cte.is_none() && !str_of(cte).empty();
    if (unresolved) return in_cte ? " in cte: '" + str_of(cte) + "'" : " in main clause";
    return in_cte ? "in cte: '" + str_of(cte) + "'" : "in main clause";
}

// The columns that a scope's set-operation subqueries hand on to it as unresolved. Qualification
// lists a set operation's output columns under the operation itself (the first branch's select
// items, held a second time); seen from the enclosing query they read no source of it, but they
// are the branch's own, and the branch's scope checks them.
std::unordered_set<PyObject*> set_operation_columns(py::handle scope, py::handle union_cls) {
    std::unordered_set<PyObject*> out;
    for (const char* kind : {"subquery_scopes", "udtf_scopes"})
        for (auto inner : scope.attr(kind))
            if (py::isinstance(inner.attr("expression"), union_cls))
                for (auto column : inner.attr("external_columns")) out.insert(column.ptr());
    return out;
}

// A correlated subquery may read the columns of the queries around it. A branch of a set operation
// in a subquery belongs to that subquery and may read them too.
bool is_correlated(py::handle scope, py::handle union_cls) {
    if (scope.attr("is_correlated_subquery").cast<bool>()) return true;
    py::object query = py::reinterpret_borrow<py::object>(scope);
    py::object union_type = imports::sqlglot_scope().attr("ScopeType").attr("UNION");
    while (py::object(query.attr("scope_type")).equal(union_type) &&
           !query.attr("parent").is_none())
        query = query.attr("parent");
    if (query.is(scope) || !py::isinstance(query.attr("expression"), union_cls)) return false;
    py::object parent = query.attr("parent");
    return query.attr("is_subquery").cast<bool>() ||
           (!parent.is_none() && py::isinstance(parent.attr("expression"), exp().attr("Lateral")));
}

py::list validate_qualify_columns_errors(py::object expression) {
    py::list findings;
    py::object select_cls = exp().attr("Select");
    py::object union_cls = exp().attr("Union");
    for (auto scope : imports::sqlglot_scope().attr("traverse_scope")(expression)) {
        if (!py::isinstance(scope.attr("expression"), select_cls)) continue;
        py::object external = scope.attr("external_columns");
        if (py::len(external) > 0 && !is_correlated(scope, union_cls) &&
            py::len(scope.attr("pivots")) == 0) {
            auto handed_on = set_operation_columns(scope, union_cls);
            for (auto column : external) {
                if (handed_on.count(column.ptr()) > 0) continue;
                std::string text = py::str(column.attr("sql")("comments"_a = false));
                findings.append(optimize_error("Column '" + text + "' could not be resolved" +
                                               place_of(column, true) +
                                               ". Please qualify this column."));
            }
        }
        for (auto column : scope.attr("unqualified_columns")) {
            std::string text = py::str(column.attr("sql")("comments"_a = false));
            findings.append(optimize_error("Ambiguous column '" + text + "' " +
                                           place_of(column, false) +
                                           ". Please qualify this column."));
        }
    }
    return findings;
}

py::object qualify_with(py::object tree, py::object schema, const std::string& dialect) {
    py::object qualify = imports::module("sqlglot.optimizer.qualify").attr("qualify");
    if (schema.is_none())
        return qualify(tree, "dialect"_a = dialect, "validate_qualify_columns"_a = false,
                       "quote_identifiers"_a = false, "identify"_a = false,
                       "infer_schema"_a = true);
    return qualify(tree, "dialect"_a = dialect, "schema"_a = schema,
                   "validate_qualify_columns"_a = false, "quote_identifiers"_a = false,
                   "identify"_a = false, "infer_schema"_a = true);
}

py::tuple qualify_sql_item(py::object ast_, py::object filtered_schema, py::object dialect) {
    std::string d = str_of(dialect);
    py::object qualified = qualify_with(ast_, filtered_schema, d);
    py::list findings = validate_qualify_columns_errors(qualified);
    if (findings.size() > 0) {
        // Against the schema some columns stay unresolved: try again letting the library infer.
        qualified = qualify_with(qualified, py::none(), d);
        findings = validate_qualify_columns_errors(qualified);
    }
    return py::make_tuple(qualified, findings);
}

py::object node_id_for(py::object node_lookup_inv, py::object k) {
    py::object id = node_lookup_inv[k];
    if (id.is_none() || str_of(id).empty()) return py::str("");
    return id;
}

py::object process_qualification_errors(py::object errors, py::object qualification_errors_it,
                                        py::object k, py::object v_new, py::object dialect,
                                        py::object func_rules, py::object node_lookup_inv) {
    for (auto finding : qualification_errors_it) {
        py::object record = lib::errors::make_error(node_id_for(node_lookup_inv, k),
                                                    "OPTIMIZE_ERROR", py::str(finding), dialect);
        record.attr("attach_context")(v_new, func_rules);
        errors.attr("append")(record);
    }
    return errors;
}

// The optimiser's own rule loop, run on the tree itself: the library's entry point first makes a
// deep copy of a tree that nobody uses again. `failed_rule` names the rule that raised, if any.
py::object run_rules(py::object tree, py::object schema, const std::string& dialect,
                     py::handle rules, py::object* failed_rule) {
    py::dict possible;
    possible["db"] = py::none();
    possible["catalog"] = py::none();
    possible["schema"] = schema;
    possible["dialect"] = dialect;
    possible["isolate_tables"] = true;
    possible["quote_identifiers"] = false;
    for (auto rule : rules) {
        py::dict kwargs;
        for (auto param : rule.attr("__code__").attr("co_varnames"))
            if (possible.contains(param)) kwargs[param] = possible[param];
        try {
            tree = rule(tree, **kwargs);
        } catch (py::error_already_set&) {
            if (failed_rule) *failed_rule = py::reinterpret_borrow<py::object>(rule);
            throw;
        }
    }
    return tree;
}

// What the optimiser makes of a schema argument: an empty mapping stands for the library's
// default schema, anything else becomes one schema object (built once per model and shared by
// qualification and the rules).
py::object schema_object(py::object filtered_schema, const std::string& dialect) {
    if (py::len(filtered_schema) == 0) return imports::module("sqlglot").attr("schema");
    return imports::module("sqlglot.schema")
        .attr("ensure_schema")(filtered_schema, "dialect"_a = dialect);
}

py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules) {
    if (py::len(rules) == 0) return ast_;
    std::string d = str_of(dialect);
    // As the library's entry point: the caller's tree stays as it was.
    return run_rules(ast_.attr("copy")(), schema_object(filtered_schema, d), d, rules, nullptr);
}

void build_cli_error(py::object errors, py::object error_type, py::object node_lookup_inv,
                     py::object k, py::object v_new, py::object dialect, py::object e,
                     py::object func_rules) {
    py::object record = imports::module("kestrovan.cli.lib.errors")
                            .attr("KestrovanCliError")(node_id_for(node_lookup_inv, k), error_type,
                                                       py::str(e), dialect);
    record.attr("attach_context")(v_new, func_rules);
    errors.attr("append")(record);
}

// --- per-model SQL processing ------------------------------------------------------------------

// The same as the transform with `remove_comments` (which gives every node back unchanged), by a
// plain walk over the arguments: a fraction of the transform's cost.
void drop_comments_of(PyObject* node, PyObject* expression_cls) {
    if (PyObject_SetAttrString(node, "comments", Py_None) != 0) throw py::error_already_set();
    py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(node, "args"));
    if (!args) throw py::error_already_set();
    if (!PyDict_Check(args.ptr())) return;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                PyObject* child = PyList_GET_ITEM(value, i);
                if (PyObject_IsInstance(child, expression_cls) == 1)
                    drop_comments_of(child, expression_cls);
            }
        } else if (PyObject_IsInstance(value, expression_cls) == 1) {
            drop_comments_of(value, expression_cls);
        }
    }
}

void drop_comments(py::handle tree) {
    if (tree.is_none()) return;
    py::object expression_cls = exp().attr("Expression");
    drop_comments_of(tree.ptr(), expression_cls.ptr());
}

py::object parse_sql(const std::string& text, const std::string& dialect) {
    return imports::sqlglot().attr("maybe_parse")(text, "dialect"_a = dialect);
}

std::string render(py::handle tree, const std::string& dialect) {
    return py::str(tree.attr("sql")("dialect"_a = dialect));
}

// Plain text replacement of every relation name by its placeholder, in the map's order. With
// `unquoted`, the relation names are matched without their double quotes (the Snowflake text is
// re-rendered with unquoted table identifiers first, so a quoted relation name would never match).
std::string substitute(std::string text, py::handle find_replace_dict, bool unquoted = false) {
    for (auto item : find_replace_dict.attr("items")()) {
        std::string relation = str_of(item[py::int_(0)]);
        if (unquoted) relation = erase_char(relation, '"');
        text = utils::strings::replace_all(text, relation, str_of(item[py::int_(1)]));
    }
    return text;
}

// The relation name that stands for each placeholder, as the branch of `dialect` writes it into
// the working text: matched without double quotes and in upper case for Snowflake, in lower case
// for the dialects whose text is lowered, as written for BigQuery and Databricks. Of two relations
// with one placeholder the later one wins. Only placeholders that occur in `text` are kept.
std::vector<std::pair<std::string, std::string>> relations_in(const std::string& text,
                                                              py::handle find_replace_dict,
                                                              const std::string& dialect) {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto item : find_replace_dict.attr("items")()) {
        std::string placeholder = str_of(item[py::int_(1)]);
        if (placeholder.empty() || text.find(placeholder) == std::string::npos) continue;
        std::string relation = str_of(item[py::int_(0)]);
        if (dialect == "snowflake")
            relation = upper(erase_char(relation, '"'));
        else if (dialect != "bigquery" && dialect != "databricks")
            relation = lower(relation);
        auto same = std::find_if(found.begin(), found.end(),
                                 [&](const auto& pair) { return pair.first == placeholder; });
        if (same != found.end())
            same->second = relation;
        else
            found.emplace_back(placeholder, relation);
    }
    // The longest first, so that a placeholder that begins another never cuts it.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return found;
}

// A working text with its placeholders turned back into relation names, in one pass (a relation
// name put in is never looked at again): the SQL that a problem record shows.
std::string with_relation_names(const std::string& text, py::handle find_replace_dict,
                                const std::string& dialect) {
    auto relations = relations_in(text, find_replace_dict, dialect);
    if (relations.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [placeholder, relation] : relations) {
            if (text.compare(i, placeholder.size(), placeholder) == 0) {
                out += relation;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The tree rendered with real relation names: each table whose name is a placeholder becomes its
// relation; where the table was named by its placeholder alone (no alias of the model's own),
// the alias goes and the columns it qualified name the relation in full. The tree is changed.
std::string render_with_relation_names(py::handle tree, py::handle find_replace_dict,
                                       const std::string& dialect) {
    std::string placeholder_sql = py::str(tree.attr("sql")("dialect"_a = dialect));
    auto relations = relations_in(placeholder_sql, find_replace_dict, dialect);
    if (relations.empty()) return placeholder_sql;
    py::dict parts_of;
    for (const auto& [placeholder, relation] : relations)
        parts_of[py::str(placeholder)] = exp().attr("to_table")(relation, "dialect"_a = dialect);
    py::dict unaliased;
    for (auto table : py::list(tree.attr("find_all")(exp().attr("Table")))) {
        py::str name(table.attr("name"));
        if (!parts_of.contains(name)) continue;
        py::object relation = parts_of[name];
        for (const char* part : {"this", "db", "catalog"}) {
            py::object value = relation.attr("args").attr("get")(part);
            table.attr("set")(part, value.is_none() ? value : value.attr("copy")());
        }
        if (py::str(table.attr("alias")).equal(name)) {
            table.attr("set")("alias", py::none());
            unaliased[name] = relation;
        }
    }
    if (py::len(unaliased) > 0) {
        for (auto column : py::list(tree.attr("find_all")(exp().attr("Column")))) {
            py::str qualifier(column.attr("table"));
            if (!unaliased.contains(qualifier)) continue;
            py::object relation = unaliased[qualifier];
            column.attr("set")("table", relation.attr("this").attr("copy")());
            for (const char* part : {"db", "catalog"}) {
                py::object value = relation.attr("args").attr("get")(part);
                column.attr("set")(part, value.is_none() ? value : value.attr("copy")());
            }
        }
    }
    // Whatever still holds a placeholder (a string literal the substitution reached) reads as
    // the text did before it.
    return with_relation_names(py::str(tree.attr("sql")("dialect"_a = dialect)), find_replace_dict,
                               dialect);
}

void leave_out_rule(py::handle rules, const char* name) {
    for (auto rule : rules) {
        if (str_of(py::getattr(rule, "__name__", py::str(""))) == name) {
            rules.attr("remove")(rule);
            return;
        }
    }
}

// One run of the pipeline for a model with the given rules: substitution, parse, qualification
// (its findings become records in `findings_to`) and optimisation. `v_new` follows the working
// text, which a failure's record carries; `failed_rule` names the optimiser rule that raised.
py::object run_pipeline(const std::string& v_text, std::string& v_new, py::object k,
                        py::object dialect, py::object find_replace_dict,
                        py::object schema_replaced, py::object findings_to,
                        py::object node_lookup_inv, py::object rules, py::object* failed_rule) {
    std::string d = str_of(dialect);
    py::object unquote = module_attr("unquote_identifier");
    v_new = v_text;
    auto qualify_and_optimize = [&](py::object tree) {
        bool misread = false;
        py::object filtered = filter_schema_noting(tree, schema_replaced, misread);
        if (misread) leave_out_rule(rules, "unnest_subqueries");
        py::object shared = schema_object(filtered, d);
        // Qualification builds its schema object from a mapping the same way; an empty mapping
        // stays one (the optimiser then falls back to the library's default schema).
        py::tuple result =
            qualify_sql_item(tree, py::len(filtered) == 0 ? filtered : shared, dialect);
        if (py::len(result[1]) > 0) {
            // A finding quotes a column, whose qualifier may be a placeholder.
            py::list shown;
            for (auto finding : result[1])
                shown.append(
                    optimize_error(with_relation_names(str_of(finding), find_replace_dict, d)));
            process_qualification_errors(findings_to, shown, k,
                                         py::str(with_relation_names(v_new, find_replace_dict, d)),
                                         dialect, rules, node_lookup_inv);
        }
        py::object qualified = result[0];
        if (d == "snowflake") adj_sqlglot_transform(qualified, unquote);
        if (py::len(rules) == 0) return qualified;
        return run_rules(qualified, shared, d, rules, failed_rule);
    };
    py::object final_tree;
    if (d == "snowflake") {
        py::object first = parse_sql(v_new, d);
        adj_sqlglot_transform(first, module_attr("unquote_table_identifier"));
        v_new = render(first, d);
        v_new = upper(substitute(v_new, find_replace_dict, true));
        py::object tree = parse_sql(v_new, d);
        adj_sqlglot_transform(tree, unquote);
        final_tree = qualify_and_optimize(tree);
        adj_sqlglot_transform(final_tree, unquote);
    } else if (d == "bigquery" || d == "databricks") {
        v_new = substitute(v_new, find_replace_dict);
        final_tree = qualify_and_optimize(parse_sql(v_new, d));
        adj_sqlglot_transform(final_tree, unquote);
    } else {
        v_new = lower(substitute(v_new, find_replace_dict));
        final_tree = qualify_and_optimize(parse_sql(v_new, d));
    }
    return final_tree;
}

}  // namespace

ModelAnalysis analyse_sql(py::object k, py::object v, py::object dialect,
                          py::object find_replace_dict, py::object schema_replaced,
                          py::object errors, py::object node_lookup_inv, bool full_optimize,
                          Rendering render_sql) {
    ModelAnalysis out;
    py::list rules(module_attr(full_optimize ? "RULES" : "VALIDATE_RULES"));
    std::string v_text = py::str(v);
    if (v_text.empty()) {
        build_cli_error(errors, lib::errors::error_type("NO_CONTENTS_ERROR"), node_lookup_inv, k, v,
                        dialect, py::str("Model has no contents"), rules);
        return out;
    }
    // The library's own warnings (a scope it cannot walk, say) name the placeholders that stand
    // for relations and tell a caller nothing: they stay off standard error.
    scopes::LoggerMuted quiet("sqlglot");
    py::object findings_to = errors;
    py::object final_tree;
    for (;;) {
        std::string v_new;
        py::object failed_rule = py::none();
        try {
            final_tree = run_pipeline(v_text, v_new, k, dialect, find_replace_dict, schema_replaced,
                                      findings_to, node_lookup_inv, rules, &failed_rule);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A rule that breaks inside the library (not on a problem of the model's SQL) costs
            // the model only that rule: the model is analysed again without it. The second run
            // finds the same qualification problems, which are already recorded.
            bool library_fault = !failed_rule.is_none() &&
                                 !e.matches(imports::sqlglot_errors().attr("SqlglotError"));
            if (library_fault) {
                rules.attr("remove")(failed_rule);
                findings_to = py::list();
                continue;
            }
            const char* kind = "MISCELLANEOUS_ERROR";
            if (e.matches(imports::sqlglot_errors().attr("OptimizeError")))
                kind = "OPTIMIZE_ERROR";
            else if (e.matches(imports::sqlglot_errors().attr("ParseError")))
                kind = "PARSE_ERROR";
            py::object error = e.value();
            if (!failed_rule.is_none())
                error = py::str("Optimizer rule " + str_of(failed_rule.attr("__name__")) +
                                " failed: " + str_of(error));
            // The library quotes the text it failed on: that too shows the relation names.
            error = py::str(with_relation_names(str_of(error), find_replace_dict, str_of(dialect)));
            build_cli_error(errors, lib::errors::error_type(kind), node_lookup_inv, k,
                            py::str(with_relation_names(v_new, find_replace_dict, str_of(dialect))),
                            dialect, error, rules);
            return out;
        }
    }
    out.key = find_replace_dict.contains(k) ? py::object(find_replace_dict[k]) : k;
    if (render_sql == Rendering::placeholders)
        out.text = py::str(render(final_tree, str_of(dialect)));
    else if (render_sql == Rendering::relation_names)
        out.text =
            py::str(render_with_relation_names(final_tree, find_replace_dict, str_of(dialect)));
    drop_comments(final_tree);
    out.tree = final_tree;
    return out;
}

namespace {

py::tuple process_sql_item(py::object k, py::object v, py::object dialect,
                           py::object find_replace_dict, py::object schema_replaced,
                           py::object errors, py::object node_lookup_inv, bool full_optimize) {
    py::dict trees;
    py::dict texts;
    ModelAnalysis result = analyse_sql(k, v, dialect, find_replace_dict, schema_replaced, errors,
                                       node_lookup_inv, full_optimize, Rendering::placeholders);
    if (!result.tree.is_none()) {
        texts[result.key] = result.text;
        trees[result.key] = result.tree;
    }
    return py::make_tuple(trees, texts, errors);
}

}  // namespace

// --- the driver ----------------------------------------------------------------------------------

namespace {

bool has_compiled_file(py::object proj, py::object unique_id) {
    py::object path = proj.attr("get_compiled_sql_path")(unique_id);
    return !path.is_none() && imports::os_path().attr("exists")(path).cast<bool>();
}

}  // namespace

PolyparseFront polyparse_front(py::object proj, py::object node_ids,
                               py::object adj_predecessor_depth, py::object adj_successor_depth,
                               bool recompile_if_necessary) {
    PolyparseFront front;
    proj.attr("build_model_graph")("include_sources"_a = true);
    py::tuple selection = filter_model_graph(proj.attr("model_graph"), node_ids,
                                             adj_predecessor_depth, adj_successor_depth);
    front.table_dag = selection[0];
    front.table_dag_with_parents = selection[1];
    py::set full_nodes(selection[2]);
    py::set nodes_with_parents(selection[3]);
    py::object dialect = proj.attr("dialect");
    front.dialect = dialect;
    std::string d = str_of(dialect);
    py::object supported = module_attr("SUPPORTED_RESOURCE_TYPES");

    py::object manifest = proj.attr("manifest");
    py::dict entries;
    for (auto item : manifest[py::str("nodes")].attr("items")())
        entries[item[py::int_(0)]] = item[py::int_(1)];
    for (auto item : manifest[py::str("sources")].attr("items")())
        entries[item[py::int_(0)]] = item[py::int_(1)];

    py::dict& node_lookup = front.node_lookup;
    for (auto item : entries.attr("items")()) {
        py::object entry = item[py::int_(1)];
        if (!supported.contains(entry[py::str("resource_type")])) continue;
        py::object relation = proj.attr("get_relation_name")(item[py::int_(0)]);
        if (!relation.is_none()) node_lookup[item[py::int_(0)]] = relation;
    }

    py::dict& find_replace_dict = front.find_replace_dict;
    for (auto item : node_lookup.attr("items")()) {
        py::object relation = item[py::int_(1)];
        if (!find_replace_dict.contains(relation))
            find_replace_dict[relation] = relation_placeholder(str_of(relation), d);
    }

    // Selected nodes whose compiled SQL is missing are compiled together, in one dbt run that
    // leaves the project's artifacts as they are; seeds and sources have no SQL to compile.
    if (recompile_if_necessary) {
        py::list missing;
        for (auto item : entries.attr("items")()) {
            py::object unique_id = item[py::int_(0)];
            if (!node_lookup.contains(unique_id) || !full_nodes.contains(unique_id)) continue;
            if (!proj.attr("has_sql_to_compile")(unique_id).cast<bool>()) continue;
            if (!has_compiled_file(proj, unique_id)) missing.append(unique_id);
        }
        if (py::len(missing) > 0)
            proj.attr("dbt_compile")(missing, "write_json"_a = false, "dbt_cache"_a = false);
    }

    py::list& errors = front.errors;
    py::dict& compiled_sql = front.compiled_sql;
    py::dict& paths = front.paths;
    for (auto item : entries.attr("items")()) {
        py::object unique_id = item[py::int_(0)];
        if (!node_lookup.contains(unique_id)) continue;
        py::object entry = item[py::int_(1)];
        py::object relation = node_lookup[unique_id];
        if (nodes_with_parents.contains(unique_id))
            paths[unique_id] = entry[py::str("original_file_path")];
        if (full_nodes.contains(unique_id))
            compiled_sql[relation] = proj.attr("get_compiled_sql")(unique_id, "errors"_a = errors,
                                                                   "run_if_necessary"_a = false);
    }

    bool snowflake = d == "snowflake";
    py::dict schema;
    py::object catalog = proj.attr("catalog");
    for (const char* section : {"nodes", "sources"}) {
        for (auto entry : catalog[py::str(section)].attr("values")()) {
            py::object unique_id = entry[py::str("unique_id")];
            if (!node_lookup.contains(unique_id)) continue;
            py::dict columns;
            for (auto column : entry[py::str("columns")].attr("items")()) {
                std::string name = py::str(column[py::int_(0)]);
                std::string type = py::str(column[py::int_(1)][py::str("type")]);
                if (snowflake)
                    columns[py::str(upper(name))] = upper(type);
                else
                    columns[py::str(lower(name))] = lower(type);
            }
            schema[node_lookup[unique_id]] = columns;
        }
    }
    for (auto item : schema.attr("items")()) {
        std::string placeholder = py::str(find_replace_dict[item[py::int_(0)]]);
        front.schema_replaced[py::str(snowflake ? upper(placeholder) : lower(placeholder))] =
            item[py::int_(1)];
    }
    for (auto item : node_lookup.attr("items")())
        front.node_lookup_inv[item[py::int_(1)]] = item[py::int_(0)];
    return front;
}

py::tuple polyparse(py::object proj, py::object node_ids, py::object adj_predecessor_depth,
                    py::object adj_successor_depth, bool use_for_lineage,
                    bool recompile_if_necessary) {
    PolyparseFront front = polyparse_front(proj, node_ids, adj_predecessor_depth,
                                           adj_successor_depth, recompile_if_necessary);
    py::dict compiled_sql_replaced;
    py::dict compiled_ast_replaced;
    for (auto item : front.compiled_sql.attr("items")()) {
        py::object sql = item[py::int_(1)];
        if (sql.is_none() || str_of(sql).empty()) continue;
        ModelAnalysis result =
            analyse_sql(py::reinterpret_borrow<py::object>(item[py::int_(0)]), sql, front.dialect,
                        front.find_replace_dict, front.schema_replaced, front.errors,
                        front.node_lookup_inv, use_for_lineage, Rendering::placeholders);
        if (result.tree.is_none()) continue;
        compiled_ast_replaced[result.key] = result.tree;
        compiled_sql_replaced[result.key] = result.text;
    }
    return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, front.schema_replaced,
                          front.table_dag, front.table_dag_with_parents, front.errors,
                          front.find_replace_dict, front.node_lookup, front.paths);
}

void register_parse(py::module_& m) {
    // The optimiser rules import the SQL library's optimiser: made when first read, so that a
    // start that analyses no SQL never imports it.
    modules::lazy_attributes(
        m, {{"RULES", [] {
                 py::list rules;
                 const std::pair<const char*, const char*> rule_names[] = {
                     {"sqlglot.optimizer.pushdown_projections", "pushdown_projections"},
                     {"sqlglot.optimizer.normalize", "normalize"},
                     {"sqlglot.optimizer.unnest_subqueries", "unnest_subqueries"},
                     {"sqlglot.optimizer.pushdown_predicates", "pushdown_predicates"},
                     {"sqlglot.optimizer.optimize_joins", "optimize_joins"},
                     {"sqlglot.optimizer.eliminate_subqueries", "eliminate_subqueries"},
                     {"sqlglot.optimizer.merge_subqueries", "merge_subqueries"},
                     {"sqlglot.optimizer.eliminate_joins", "eliminate_joins"},
                     {"sqlglot.optimizer.eliminate_ctes", "eliminate_ctes"},
                     {"sqlglot.optimizer.qualify_columns", "quote_identifiers"},
                 };
                 for (const auto& [module, name] : rule_names)
                     rules.append(imports::module(module).attr(name));
                 return py::object(py::tuple(rules));
             }}});
    m.attr("VALIDATE_RULES") = py::tuple();
    py::list supported;
    for (const char* type : {"source", "seed", "model", "analysis", "snapshot"})
        supported.append(type);
    m.attr("SUPPORTED_RESOURCE_TYPES") = supported;

    m.def("get_parents", &get_parents, "tpl"_a);
    m.def("get_lowest_cte", &get_lowest_cte, "tpl"_a);
    m.def("revert_names", &revert_names, "names"_a, "find_replace"_a, "lookup"_a, "lower"_a = true);
    m.def("relation_placeholder", &relation_placeholder, "relation_name"_a, "dialect"_a);
    m.def("unquote_identifier", &unquote_identifier, "node"_a);
    m.def("unquote_table_identifier", &unquote_table_identifier, "node"_a);
    m.def("remove_comments", &remove_comments, "node"_a);
    m.def("adj_sqlglot_transform", &adj_sqlglot_transform, "ast_"_a, "transform_func"_a);
    m.def("filter_schema", &filter_schema, "parsed_sql"_a, "schema"_a);
    m.def("get_node_list", &get_node_list, "node_ids"_a, "table_dag_adj"_a);
    m.def("filter_model_graph", &filter_model_graph, "table_dag_adj"_a, "node_ids"_a,
          "adj_predecessor_depth"_a = 0, "adj_successor_depth"_a = 0);
    m.def("get_table_lineage_only", &get_table_lineage_only, "proj"_a, "node_ids"_a = py::none(),
          "predecessor_depth"_a = 0, "successor_depth"_a = 1);
    m.def("validate_qualify_columns_errors", &validate_qualify_columns_errors, "expression"_a);
    m.def("qualify_sql_item", &qualify_sql_item, "ast_"_a, "filtered_schema"_a, "dialect"_a);
    m.def("process_qualification_errors", &process_qualification_errors, "errors"_a,
          "qualification_errors_it"_a, "k"_a, "v_new"_a, "dialect"_a, "func_rules"_a,
          "node_lookup_inv"_a);
    m.def("optimize_sql_item", &optimize_sql_item, "ast_"_a, "filtered_schema"_a, "dialect"_a,
          "rules"_a);
    m.def("build_cli_error", &build_cli_error, "errors"_a, "error_type"_a, "node_lookup_inv"_a,
          "k"_a, "v_new"_a, "dialect"_a, "e"_a, "func_rules"_a);
    m.def("process_sql_item", &process_sql_item, "k"_a, "v"_a, "dialect"_a, "find_replace_dict"_a,
          "schema_replaced"_a, "errors"_a, "node_lookup_inv"_a, "full_optimize"_a = true);
    m.def("polyparse", &polyparse, "proj"_a, "node_ids"_a = py::none(),
          "adj_predecessor_depth"_a = 0, "adj_successor_depth"_a = 1, "use_for_lineage"_a = true,
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::parse
