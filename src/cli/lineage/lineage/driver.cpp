// The driver of column lineage: every selected model analysed (in worker processes for a large
// selection), the models' graphs joined in a fixed order, the columns that only the catalog knows
// added, and the names turned back into unique ids.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"
#include "py/processes.hpp"

namespace kv::cli::lineage::lineage {

namespace {

constexpr std::size_t kWorkersFrom = 50;

// Worker processes for a selection of `models`: one per core from kWorkersFrom models on, or the
// count that KESTROVAN_LINEAGE_WORKERS asks for; never inside a worker process (a daemonic one
// cannot start children).
std::size_t worker_count(std::size_t models) {
    if (models < 2 || processes::inside_worker_process()) return 1;
    py::object setting = imports::os().attr("environ").attr("get")("KESTROVAN_LINEAGE_WORKERS");
    long long count = 0;
    if (!setting.is_none() && !std::string(py::str(setting)).empty()) {
        count = py::int_(setting).cast<long long>();
    } else if (models < kWorkersFrom) {
        return 1;
    } else {
        py::object os = imports::os();
        count = py::hasattr(os, "sched_getaffinity")
                    ? static_cast<long long>(py::len(os.attr("sched_getaffinity")(0)))
                    : os.attr("cpu_count")().cast<long long>();
    }
    if (count < 1) count = 1;
    return std::min<std::size_t>(static_cast<std::size_t>(count), models);
}

// The models' analyses, in task order. The worker is looked up by name: a pool pickles it.
py::list analyse_models(py::tuple shared, py::list tasks) {
    std::size_t workers = worker_count(tasks.size());
    processes::PoolSpec spec;
    spec.workers = static_cast<long long>(workers);
    spec.shared = shared;
    spec.preload = {"kestrovan", "sqlglot.optimizer", "networkx"};
    return processes::map_here_or_in_pool(
        workers > 1, spec, imports::module("kestrovan.cli.lineage.lineage").attr("_analyse_model"),
        tasks);
}

// Placeholder -> (column name in lower case -> the column's name as the catalog writes it).
using Spellings = std::map<std::string, std::map<std::string, std::string>>;

// A node name of a model's graph split into its placeholder and its column.
std::pair<std::string, std::string> split_node(const std::string& name) {
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// The answer writes column names in lower case, but for the columns that a model's SQL leaves
// unnamed, which keep the name the warehouse gave them, as the catalog writes it: in every node
// that names such a column (another model's read of it, the catalog's own list, written in lower
// case), in place of `new_names`' lower-cased name.
void keep_catalog_spellings(py::list names, py::list new_names, const Spellings& spellings,
                            py::handle find_replace_inv, py::handle lookup_node_inv) {
    std::vector<std::size_t> at;
    py::list spelled;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto [model, column] = split_node(str_of(names[i]));
        auto found = spellings.find(model);
        if (found == spellings.end()) continue;
        auto spelling = found->second.find(lower(column));
        if (spelling == found->second.end()) continue;
        at.push_back(i);
        spelled.append(py::str(model + "." + spelling->second));
    }
    if (at.empty()) return;
    py::list reverted = parse::revert_names(spelled, find_replace_inv, lookup_node_inv, false);
    for (std::size_t j = 0; j < at.size(); ++j) new_names[at[j]] = reverted[j];
}

}  // namespace

py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters,
                      bool recompile_if_necessary) {
    parse::check_successor_depth(successor_depth, "get_lineage", "successor_depth");
    py::object nx = imports::networkx();
    parse::PolyparseFront front = parse::polyparse_front(proj, node_ids, predecessor_depth,
                                                         successor_depth, recompile_if_necessary);
    py::dict& find_replace_dict = front.find_replace_dict;
    py::dict& node_lookup = front.node_lookup;
    py::object table_dag_with_parents = front.table_dag_with_parents;
    py::list errors = front.errors;
    // The requested ids that the selection left out come first: they were met first.
    py::list dropped = parse::dropped_id_records(node_ids, proj.attr("model_graph"), front.dialect);
    for (std::size_t i = 0; i < dropped.size(); ++i) errors.attr("insert")(i, dropped[i]);
    if (lineage_filters.is_none()) lineage_filters = py::list();

    // Models by placeholder.
    py::dict model_names;
    for (auto id : front.table_dag.attr("nodes")) {
        py::object relation = node_lookup.attr("get")(id, id);
        model_names[id] = find_replace_dict.attr("get")(relation, id);
    }
    py::object models_graph =
        nx.attr("relabel_nodes")(front.table_dag, model_names, "copy"_a = true);
    py::set analysed(models_graph.attr("nodes"));

    // Each model on its own (its tree is dropped as soon as its graph is made), in the
    // analysis's order, so that the problem records come in that order.
    py::list tasks;
    for (auto item : front.compiled_sql.attr("items")()) {
        py::object sql = item[py::int_(1)];
        if (sql.is_none() || str_of(sql).empty()) continue;
        tasks.append(py::make_tuple(item[py::int_(0)], sql));
    }
    py::tuple shared =
        py::make_tuple(find_replace_dict, front.schema_replaced, front.node_lookup_inv,
                       front.dialect, analysed, lineage_filters, front.columns_by_position);
    py::list results = analyse_models(shared, tasks);
    // A relation that several nodes name is named in each model's graph by the node it reads.
    SharedRelations shared_relations(proj, node_lookup, find_replace_dict);
    py::dict model_ids;
    if (!shared_relations.empty())
        for (auto item : model_names) model_ids[item.second] = item.first;
    py::dict by_model;
    Spellings spellings;
    for (auto result_handle : results) {
        py::object result = py::reinterpret_borrow<py::object>(result_handle);
        for (auto record : result[py::int_(1)]) errors.append(record);
        py::object key = result[py::int_(0)];
        py::object graph = result[py::int_(2)];
        if (!key.is_none() && !graph.is_none() && model_ids.contains(key)) {
            py::list nodes(graph[py::int_(0)]);
            py::list edges(graph[py::int_(1)]);
            py::list spelled(result[py::int_(4)]);
            std::string why =
                shared_relations.name_for_model(str_of(key), model_ids[key], nodes, edges, spelled);
            if (!why.empty())
                errors.append(lib::errors::make_error(model_ids[key], "MISCELLANEOUS_ERROR",
                                                      py::str(why), front.dialect));
            result = py::make_tuple(key, result[py::int_(1)], py::make_tuple(nodes, edges),
                                    result[py::int_(3)], spelled);
        }
        if (!key.is_none()) by_model[key] = result;
        if (graph.is_none()) continue;
        for (auto node : result[py::int_(4)]) {
            auto [model, column] = split_node(str_of(node));
            spellings[model][lower(column)] = column;
        }
    }

    // The models' graphs are joined dependants first (ties by name), so the answer is the same
    // whether the models ran here or in workers.
    py::object col_graph = nx.attr("DiGraph")();
    for (auto model : nx.attr("lexicographical_topological_sort")(models_graph)) {
        if (!by_model.contains(model)) continue;
        py::object result = by_model[model];
        py::object graph = result[py::int_(2)];
        if (graph.is_none()) {
            errors.append(result[py::int_(3)]);
            continue;
        }
        // In place (as compose: the later graph's kinds win for an edge both hold).
        col_graph.attr("update")("nodes"_a = graph[py::int_(0)], "edges"_a = graph[py::int_(1)]);
    }

    // Columns that only the catalog knows, for every context node.
    // Placeholder -> the names under which its nodes' catalog columns stand (one, but for a
    // relation that several nodes name).
    std::map<std::string, std::vector<std::string>> eligible;
    for (auto id : table_dag_with_parents.attr("nodes")) {
        if (!node_lookup.contains(id)) continue;
        py::object placeholder = find_replace_dict.attr("get")(node_lookup[id]);
        if (placeholder.is_none()) continue;
        auto& names_of = eligible[str_of(placeholder)];
        std::string name = shared_relations.placeholder_of(str_of(id), str_of(placeholder));
        if (std::find(names_of.begin(), names_of.end(), name) == names_of.end())
            names_of.push_back(name);
    }
    for (auto item : front.schema_replaced.attr("items")()) {
        auto found = eligible.find(str_of(item[py::int_(0)]));
        if (found == eligible.end()) continue;
        for (auto column : item[py::int_(1)]) {
            std::string column_name = py::str(column);
            if (contains(column_name, ".")) continue;
            for (const auto& name : found->second) {
                py::str node(name + "." + column_name);
                if (!col_graph.attr("has_node")(node).cast<bool>())
                    col_graph.attr("add_node")(node);
            }
        }
    }

    // Names back to unique ids. A relation that only a source outside the context has (a
    // source read through an ephemeral model) is named by that source: no placeholder is left.
    py::dict find_replace_inv;
    for (auto item : find_replace_dict.attr("items")())
        find_replace_inv[item[py::int_(1)]] = item[py::int_(0)];
    py::dict lookup_node_inv;
    py::dict outside_sources;
    for (auto item : node_lookup.attr("items")()) {
        py::object id = item[py::int_(0)];
        if (table_dag_with_parents.attr("has_node")(id).cast<bool>() ||
            !str_of(id).starts_with("source."))
            lookup_node_inv[item[py::int_(1)]] = id;
        else
            outside_sources[item[py::int_(1)]] = id;
    }
    for (auto item : outside_sources.attr("items")())
        if (!lookup_node_inv.contains(item[py::int_(0)]))
            lookup_node_inv[item[py::int_(0)]] = item[py::int_(1)];
    shared_relations.add_names(find_replace_inv, lookup_node_inv);
    py::list names(col_graph.attr("nodes"));
    py::list new_names = parse::revert_names(names, find_replace_inv, lookup_node_inv, true);
    if (!spellings.empty())
        keep_catalog_spellings(names, new_names, spellings, find_replace_inv, lookup_node_inv);
    // The renamed graph, reversed, in one pass: the nodes in order, then each edge turned round
    // between the new names. Nodes whose new names are equal become one, and of two edges that
    // then join the same pair the one met later gives the kinds, as a relabelled copy would.
    py::dict mapping;
    for (std::size_t i = 0; i < names.size(); ++i) mapping[names[i]] = new_names[i];
    py::object output = nx.attr("DiGraph")();
    output.attr("add_nodes_from")(new_names);
    py::list reversed_edges;
    for (auto edge : col_graph.attr("edges")("data"_a = true))
        reversed_edges.append(py::make_tuple(mapping[edge[py::int_(1)]], mapping[edge[py::int_(0)]],
                                             edge[py::int_(2)]));
    output.attr("add_edges_from")(reversed_edges);

    return py::make_tuple(parse::node_link_in_order(output),
                          parse::node_link_in_order(table_dag_with_parents.attr("reverse")()),
                          errors, front.paths);
}

}  // namespace kv::cli::lineage::lineage
