// Relations that several nodes name (a seed and a source on one table, a source over the table a
// model builds): the SQL shows one relation, so its columns are named in each model's answer by
// the node that model reads through `ref` or `source` (the manifest's depends_on), whatever else
// the request selects; a read of the relation written by its name keeps the node that the whole
// answer names it by.
#include <map>
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

namespace {

// The text between a placeholder and the number of one of its nodes: no relation's placeholder
// holds it, and a node name splits at its first full stop after it.
constexpr const char* kOwnerMark = "@";

// The nodes that a node's SQL reads: those it depends on, and through an ephemeral model (whose
// SQL dbt writes into it) those that one depends on.
py::list read_nodes(py::handle manifest_nodes, py::handle id) {
    py::list out;
    py::set seen;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(id)};
    while (!pending.empty()) {
        py::object at = pending.back();
        pending.pop_back();
        py::object node = manifest_nodes.attr("get")(at);
        if (node.is_none()) continue;
        py::object depends_on = node.attr("get")("depends_on", py::dict());
        for (auto parent : depends_on.attr("get")("nodes", py::list())) {
            if (seen.contains(parent)) continue;
            seen.add(parent);
            out.append(parent);
            py::object entry = manifest_nodes.attr("get")(parent);
            if (entry.is_none()) continue;
            py::object config = entry.attr("get")("config", py::dict());
            if (str_of(config.attr("get")("materialized", "")) == "ephemeral")
                pending.push_back(py::reinterpret_borrow<py::object>(parent));
        }
    }
    return out;
}

}  // namespace

SharedRelations::SharedRelations(py::handle proj, py::handle node_lookup,
                                 py::handle find_replace_dict)
    : manifest_nodes(proj.attr("manifest").attr("get")("nodes", py::dict())) {
    std::map<std::string, std::vector<std::string>> ids_of;
    std::map<std::string, std::string> relation_of;
    for (auto item : node_lookup.attr("items")()) {
        py::object placeholder = find_replace_dict.attr("get")(item[py::int_(1)]);
        if (placeholder.is_none()) continue;
        ids_of[str_of(placeholder)].push_back(str_of(item[py::int_(0)]));
        relation_of[str_of(placeholder)] = str_of(item[py::int_(1)]);
    }
    for (auto& [placeholder, ids] : ids_of) {
        if (ids.size() < 2) continue;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string owned = placeholder + kOwnerMark + std::to_string(i);
            owner_of[ids[i]] = {placeholder, owned, i, relation_of[placeholder]};
            owned_ids[owned] = ids[i];
        }
    }
}

std::string SharedRelations::placeholder_of(const std::string& id,
                                            const std::string& placeholder) const {
    auto found = owner_of.find(id);
    return found == owner_of.end() ? placeholder : found->second.owned;
}

std::string SharedRelations::name_for_model(const std::string& model_placeholder,
                                            py::handle model_id, py::list& nodes, py::list& edges,
                                            py::list& spelled) const {
    // The parents of the model that share a relation, by its placeholder, in the lookup's order.
    std::map<std::string, std::map<std::size_t, std::string>> readers;
    for (auto parent : read_nodes(manifest_nodes, model_id)) {
        auto found = owner_of.find(str_of(parent));
        if (found != owner_of.end())
            readers[found->second.placeholder][found->second.position] = found->first;
    }
    // The owned name of each shared placeholder that this model reads through its parents (of
    // several, the last in the lookup's order, as the whole answer chooses), or is. Every read of
    // the relation shows the same name in the SQL, whichever node's `ref` or `source` call wrote
    // it: where the model reads it through several, the links name one of them, and the answer
    // says so.
    std::map<std::string, const Owner*> named;
    std::string why;
    for (const auto& [placeholder, ids] : readers) {
        const std::string& chosen = ids.rbegin()->second;
        named[placeholder] = &owner_of.at(chosen);
        if (ids.size() < 2) continue;
        std::string nodes_named;
        for (const auto& [position, id] : ids)
            nodes_named += (nodes_named.empty() ? "" : ", ") + id;
        if (!why.empty()) why += "; ";
        why += "Reads " + owner_of.at(chosen).relation + " through each of " + nodes_named +
               ", which name that one relation: its SQL does not tell which read is which, so "
               "the links from it name " +
               chosen;
    }
    auto itself = owner_of.find(str_of(model_id));
    if (itself != owner_of.end()) named[model_placeholder] = &itself->second;
    if (named.empty()) return why;
    auto rename = [&](py::handle node) -> py::object {
        std::string name = str_of(node);
        std::size_t dot = name.find('.');
        auto found = named.find(name.substr(0, dot));
        if (dot == std::string::npos || found == named.end())
            return py::reinterpret_borrow<py::object>(node);
        return py::str(found->second->owned + name.substr(dot));
    };
    py::list new_nodes;
    for (auto node : nodes) new_nodes.append(rename(node));
    py::list new_edges;
    for (auto edge : edges)
        new_edges.append(py::make_tuple(rename(edge[py::int_(0)]), rename(edge[py::int_(1)]),
                                        edge[py::int_(2)]));
    py::list new_spelled;
    for (auto node : spelled) new_spelled.append(rename(node));
    nodes = new_nodes;
    edges = new_edges;
    spelled = new_spelled;
    return why;
}

void SharedRelations::add_names(py::dict& find_replace_inv, py::dict& lookup_node_inv) const {
    // An owned name stands for itself as a relation, which names its node.
    for (const auto& [owned, id] : owned_ids) {
        find_replace_inv[py::str(owned)] = py::str(owned);
        lookup_node_inv[py::str(owned)] = py::str(id);
    }
}

}  // namespace kv::cli::lineage::lineage
