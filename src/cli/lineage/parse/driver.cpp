// The driver of the analysis: the selection, the placeholders and the catalog's schema of the
// selected models, their compiled SQL (compiled first where missing), then `polyparse` over all.
#include <algorithm>
#include <utility>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// Answers false when the project gives no compiled path. Otherwise it asks the file system whether
// that path exists. It only decides which selected nodes go into the one recompilation below.
bool has_compiled_file(py::object proj, py::object unique_id) {
    py::object path = proj.attr("get_compiled_sql_path")(unique_id);
    return !path.is_none() && imports::os_path().attr("exists")(path).cast<bool>();
}

// A catalog entry's column names (with their `index`) in the order of position, or no value
// when the indices are not 1 to n, each once: then no position can be trusted.
py::object in_order_of_position(std::vector<std::pair<long long, py::str>> numbered) {
    // Sorting by index lets the loop compare each index with its place. For example, indices 3, 1,
    // 2 sort to 1, 2, 3 and pass, while 1, 1, 3 fail at the second entry (1 is not 2). A column
    // without an integer index was numbered 0, so it fails at once. An empty list gives an empty
    // list of names.
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list names;
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        if (numbered[i].first != static_cast<long long>(i) + 1) return py::none();
        names.append(numbered[i].second);
    }
    return names;
}

// A snapshot's SQL: dbt writes no compiled file for it, only its compiled code into the manifest
// entry (after a compile or a build of the snapshot). A snapshot without either has a record that
// says so.
py::object snapshot_sql(py::object proj, py::object unique_id, py::object entry, py::list errors) {
    // This first attempt collects its errors in a list of its own, so they never reach the model's
    // records when the manifest's compiled code answers instead.
    py::list scratch;
    py::object sql = proj.attr("get_compiled_sql")(unique_id, "errors"_a = scratch,
                                                   "run_if_necessary"_a = false);
    if (!sql.is_none()) return sql;
    py::object code = entry.attr("get")("compiled_code");
    if (py::isinstance<py::str>(code) && !str_of(code).empty()) return code;
    // The record names the snapshot by what follows the last dot of its unique id:
    // "snapshot.shop.orders_snap" gives "orders_snap". An id without a dot gives `npos + 1`, which
    // is 0, so the whole id is used.
    std::string id = str_of(unique_id);
    errors.append(lib::errors::make_error(
        unique_id, "FILE_NOT_FOUND",
        py::str("Compiled SQL not found for " + id.substr(id.rfind('.') + 1) +
                ": dbt keeps a snapshot's compiled SQL in the manifest, once it compiles or "
                "builds the snapshot"),
        proj.attr("dialect")));
    return py::none();
}

}  // namespace

PolyparseFront polyparse_front(py::object proj, py::object node_ids,
                               py::object adj_predecessor_depth, py::object adj_successor_depth,
                               bool recompile_if_necessary) {
    PolyparseFront front;
    // Sources are put in the graph so the selection can reach them as parents.
    proj.attr("build_model_graph")("include_sources"_a = true);
    // The selection holds the DAG, the DAG with parents, the nodes whose SQL is read below, and
    // the nodes whose file path is recorded.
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
    // Nodes and sources share one map keyed by unique id, and sources are written last. Only
    // entries in `node_lookup` are read from here on.
    for (auto item : manifest[py::str("nodes")].attr("items")())
        entries[item[py::int_(0)]] = item[py::int_(1)];
    for (auto item : manifest[py::str("sources")].attr("items")())
        entries[item[py::int_(0)]] = item[py::int_(1)];

    py::dict& node_lookup = front.node_lookup;
    for (auto item : entries.attr("items")()) {
        py::object entry = item[py::int_(1)];
        // An entry of an unsupported resource type, or one without a relation name, is left out of
        // `node_lookup`. It then gets no placeholder, no SQL and no schema.
        if (!supported.contains(entry[py::str("resource_type")])) continue;
        py::object relation = proj.attr("get_relation_name")(item[py::int_(0)]);
        if (!relation.is_none()) node_lookup[item[py::int_(0)]] = relation;
    }

    py::dict& find_replace_dict = front.find_replace_dict;
    for (auto item : node_lookup.attr("items")()) {
        py::object relation = item[py::int_(1)];
        // Unique ids that name the same relation share the one placeholder made for it.
        if (!find_replace_dict.contains(relation))
            find_replace_dict[relation] = relation_placeholder(str_of(relation), d);
    }

    // Selected nodes whose compiled SQL is missing are compiled together, in one dbt run that
    // leaves the project's artifacts as they are; seeds and sources have no SQL to compile.
    if (recompile_if_necessary) {
        py::list missing;
        for (auto item : entries.attr("items")()) {
            py::object unique_id = item[py::int_(0)];
            // A node is recompiled only when it is selected in full, has SQL to compile and has no
            // compiled file on disk.
            if (!node_lookup.contains(unique_id) || !full_nodes.contains(unique_id)) continue;
            if (!proj.attr("has_sql_to_compile")(unique_id).cast<bool>()) continue;
            if (!has_compiled_file(proj, unique_id)) missing.append(unique_id);
        }
        // dbt runs only when something is missing, and then once for all of those nodes.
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
        // A node is given a path as soon as it is among the nodes with parents, before the check
        // for full nodes below.
        if (nodes_with_parents.contains(unique_id))
            paths[unique_id] = entry[py::str("original_file_path")];
        if (!full_nodes.contains(unique_id)) continue;
        // SQL is keyed by relation, not by unique id. `run_if_necessary` is false because any
        // compilation has already been done above.
        if (str_of(entry[py::str("resource_type")]) == "snapshot")
            compiled_sql[relation] = snapshot_sql(proj, unique_id, entry, errors);
        else
            compiled_sql[relation] = proj.attr("get_compiled_sql")(unique_id, "errors"_a = errors,
                                                                   "run_if_necessary"_a = false);
    }

    // In Snowflake, column names, their types and the schema's placeholder keys go to upper case;
    // in every other dialect they go to lower case.
    bool snowflake = d == "snowflake";
    py::dict schema;
    py::dict by_position;
    py::object catalog = proj.attr("catalog");
    for (const char* section : {"nodes", "sources"}) {
        for (auto entry : catalog[py::str(section)].attr("values")()) {
            py::object unique_id = entry[py::str("unique_id")];
            if (!node_lookup.contains(unique_id)) continue;
            py::dict columns;
            std::vector<std::pair<long long, py::str>> numbered;
            for (auto column : entry[py::str("columns")].attr("items")()) {
                std::string name = py::str(column[py::int_(0)]);
                std::string type = py::str(column[py::int_(1)][py::str("type")]);
                py::str key(snowflake ? upper(name) : lower(name));
                columns[key] = snowflake ? upper(type) : lower(type);
                py::object index = column[py::int_(1)].attr("get")("index");
                // A column whose `index` is not an integer is numbered 0, which makes
                // `in_order_of_position` answer none for the whole relation.
                numbered.emplace_back(py::isinstance<py::int_>(index) ? index.cast<long long>() : 0,
                                      py::str(column[py::int_(0)]));
            }
            // Catalog entries come keyed by unique id, and `node_lookup` gives the relation they
            // are stored under.
            py::object relation = node_lookup[unique_id];
            schema[relation] = columns;
            by_position[relation] = in_order_of_position(std::move(numbered));
        }
    }
    // The schema is keyed anew by each relation's placeholder, in the dialect's case, because that
    // is the form `analyse_sql` receives it in.
    for (auto item : schema.attr("items")()) {
        std::string placeholder = py::str(find_replace_dict[item[py::int_(0)]]);
        py::str key(snowflake ? upper(placeholder) : lower(placeholder));
        front.schema_replaced[key] = item[py::int_(1)];
        front.columns_by_position[key] = by_position[item[py::int_(0)]];
    }
    // The inverse map turns a relation back into its unique id. When two ids share a relation, the
    // one iterated later wins.
    for (auto item : node_lookup.attr("items")())
        front.node_lookup_inv[item[py::int_(1)]] = item[py::int_(0)];
    return front;
}

py::tuple polyparse(py::object proj, py::object node_ids, py::object adj_predecessor_depth,
                    py::object adj_successor_depth, bool use_for_lineage,
                    bool recompile_if_necessary) {
    // The depth is checked before the project builds its graph or compiles anything.
    check_successor_depth(adj_successor_depth, "polyparse", "adj_successor_depth");
    PolyparseFront front = polyparse_front(proj, node_ids, adj_predecessor_depth,
                                           adj_successor_depth, recompile_if_necessary);
    py::dict compiled_sql_replaced;
    py::dict compiled_ast_replaced;
    for (auto item : front.compiled_sql.attr("items")()) {
        py::object sql = item[py::int_(1)];
        // A model whose SQL is none or empty is skipped here. Any error from fetching that SQL was
        // already recorded in `front.errors`.
        if (sql.is_none() || str_of(sql).empty()) continue;
        ModelAnalysis result =
            analyse_sql(py::reinterpret_borrow<py::object>(item[py::int_(0)]), sql, front.dialect,
                        front.find_replace_dict, front.schema_replaced, front.errors,
                        front.node_lookup_inv, use_for_lineage, Rendering::placeholders);
        // A model whose analysis gave no tree appears in neither output map, though errors it
        // recorded stay in `front.errors`.
        if (result.tree.is_none()) continue;
        compiled_ast_replaced[result.key] = result.tree;
        compiled_sql_replaced[result.key] = result.text;
    }
    // Callers read the tuple by position, so the order of its members is part of this method's
    // contract.
    return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, front.schema_replaced,
                          front.table_dag, front.table_dag_with_parents, front.errors,
                          front.find_replace_dict, front.node_lookup, front.paths);
}

}  // namespace kv::cli::lineage::parse
