// Fields of structs built in the model itself: a field read from a struct literal (`{'a': id,
// 'b': name}`, `struct_pack(a := id)`) is the field's expression, not the whole struct, also when
// the struct is built in a CTE (or a derived table, which the optimiser makes a CTE) and read in
// another query of the model.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

namespace {

using Fields = std::vector<std::pair<std::string, py::object>>;

// The fields of a struct literal with a name for each, in order, each with its expression; no
// value for anything else.
std::optional<Fields> literal_fields(py::handle node) {
    py::object e = exp();
    if (!py::isinstance(node, e.attr("Struct"))) return std::nullopt;
    Fields fields;
    for (auto entry : node.attr("expressions")) {
        py::object key = py::none();
        py::object value = py::none();
        if (py::isinstance(entry, e.attr("Slice")) || py::isinstance(entry, e.attr("PropertyEQ"))) {
            key = entry.attr("this");
            value = entry.attr("args").attr("get")("expression");
            bool named =
                (py::isinstance(key, e.attr("Literal")) && truth(key.attr("is_string"))) ||
                py::isinstance(key, e.attr("Identifier")) ||
                (py::isinstance(key, e.attr("Column")) && str_of(key.attr("table")).empty());
            if (!named) return std::nullopt;
        } else if (py::isinstance(entry, e.attr("Alias"))) {
            key = entry.attr("args").attr("get")("alias");
            value = entry.attr("this");
        } else {
            return std::nullopt;
        }
        std::string name = str_of(key.attr("name"));
        if (name.empty() || value.is_none()) return std::nullopt;
        fields.emplace_back(name, value);
    }
    if (fields.empty()) return std::nullopt;
    return fields;
}

// The field that an access reads (`s.a`, `s['a']`, `struct_extract(s, 'a')`), and the node it
// reads it from; no value for any other node.
std::optional<std::pair<std::string, py::object>> field_access(py::handle node) {
    py::object e = exp();
    py::object object = node.attr("this");
    auto text_of = [&](py::handle key) -> std::optional<std::string> {
        if (py::isinstance(key, e.attr("Literal")) && truth(key.attr("is_string")))
            return str_of(key.attr("name"));
        return std::nullopt;
    };
    std::optional<std::string> field;
    if (py::isinstance(node, e.attr("Dot"))) {
        py::object key = node.attr("args").attr("get")("expression");
        if (py::isinstance(key, e.attr("Identifier"))) field = str_of(key.attr("name"));
    } else if (py::isinstance(node, e.attr("Bracket"))) {
        py::list keys(node.attr("expressions"));
        if (keys.size() == 1) field = text_of(keys[0]);
    } else if (py::isinstance(node, e.attr("StructExtract"))) {
        field = text_of(node.attr("args").attr("get")("expression"));
    }
    if (!field || field->empty()) return std::nullopt;
    return std::make_pair(*field, object);
}

// The name under which `fields` holds `name` (names are matched without regard to case).
std::optional<std::size_t> field_index(const std::vector<std::string>& names,
                                       const std::string& name) {
    std::string wanted = lower(name);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (lower(names[i]) == wanted) return i;
    return std::nullopt;
}

std::vector<std::string> names_of(const Fields& fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) names.push_back(field.first);
    return names;
}

// A field of the struct column `column` of an earlier query of the model, written as a column of
// three parts (query, struct column, field): the node that the earlier query gives that field.
py::object field_column(py::handle column, const std::string& field) {
    py::object e = exp();
    // A part may be plain text (a qualifier set to a table's name).
    auto part = [&](const char* key) {
        py::object value = column.attr("args")[key];
        if (py::isinstance(value, e.attr("Identifier"))) return py::object(value.attr("copy")());
        return e.attr("Identifier")("this"_a = str_of(value), "quoted"_a = false);
    };
    return e.attr("Column")("this"_a = e.attr("Identifier")("this"_a = field, "quoted"_a = false),
                            "table"_a = part("this"), "db"_a = part("table"));
}

}  // namespace

void read_struct_fields(py::list sources, const std::vector<py::list>& accesses_of,
                        const ColumnStyle& style) {
    py::object e = exp();
    std::map<std::string, int> times_named;
    for (auto source : sources) ++times_named[str_of(source[py::int_(0)])];
    // The struct columns of the queries already seen, by node name, with their fields' names.
    std::map<std::string, std::vector<std::string>> structs;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        py::object source = sources[i];
        std::string name = str_of(source[py::int_(0)]);
        py::object query = source[py::int_(1)];
        // Innermost first, so that an access to a field of a field meets the inner one's result.
        py::list accesses(accesses_of[i]);
        accesses.attr("reverse")();
        for (auto access : accesses) {
            auto read = field_access(access);
            if (!read) continue;
            const auto& [field, object] = *read;
            if (auto fields = literal_fields(object)) {
                if (auto index = field_index(names_of(*fields), field))
                    access.attr("replace")((*fields)[*index].second.attr("copy")());
            } else if (!structs.empty() && py::isinstance(object, e.attr("Column")) &&
                       !str_of(object.attr("table")).empty()) {
                auto known = structs.find(column_text(object, style));
                if (known == structs.end()) continue;
                if (auto index = field_index(known->second, field))
                    access.attr("replace")(field_column(object, known->second[*index]));
            }
        }
        // The struct columns that this query gives later ones: each field becomes a column of its
        // own (named `struct.field`), computed by the field's expression. Only a CTE's columns
        // are read by other queries, and only a query without branches is followed.
        if (contains(name, kSeparator) || times_named[name] != 1 ||
            !py::isinstance(query, e.attr("Select")))
            continue;
        py::list items(query.attr("expressions"));
        py::list added;
        for (auto item : items) {
            py::object value = py::isinstance(item, e.attr("Alias")) ? py::object(item.attr("this"))
                                                                     : item.cast<py::object>();
            std::string column = without_quotes(str_of(item.attr("alias_or_name")));
            if (column.empty()) continue;
            Fields fields;
            if (auto literal = literal_fields(value)) {
                fields = *literal;
            } else if (!structs.empty() && py::isinstance(value, e.attr("Column")) &&
                       !str_of(value.attr("table")).empty()) {
                // A struct column of an earlier query passed on whole.
                auto known = structs.find(column_text(value, style));
                if (known == structs.end()) continue;
                for (const auto& field : known->second)
                    fields.emplace_back(field, field_column(value, field));
            } else {
                continue;
            }
            for (const auto& [field, expression] : fields)
                added.append(e.attr("Alias")(
                    "this"_a = expression.attr("copy")(),
                    "alias"_a =
                        e.attr("Identifier")("this"_a = column + "." + field, "quoted"_a = true)));
            structs[without_quotes(name) + "." + column] = names_of(fields);
        }
        if (added.size() == 0) continue;
        for (auto item : added) items.append(item);
        query.attr("set")("expressions", items);
    }
}

}  // namespace kv::cli::lineage::lineage
