// Column listings of built models: a statement per dialect (or BigQuery's table metadata) lists
// the columns the warehouse holds now; the driver can write them into the docs catalog.
#include "cli/preview/describe.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/hints.hpp"
#include "cli/lib/errors.hpp"
#include "cli/preview/_bq_helper.hpp"
#include "cli/preview/query.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::preview::describe {

namespace {

constexpr const char* kModule = "kestrovan.cli.preview.describe";
constexpr const char* kSilentListing = "The column listing gave no result and no message.";

struct DescribeOutput {
    hints::NodeErrors errors;
    hints::Optional<py::typing::List<hints::ColumnEntry>> column_dict;

    py::dict to_dict() const {
        py::dict out;
        out["errors"] = lib::errors::error_forms(errors);
        out["column_dict"] = column_dict;
        return out;
    }
};

// A SQL string literal: the text between single quotes with every quote doubled.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// One part of a relation's name (database, schema or identifier) as dbt holds it, and whether
// dbt quotes it where it names the relation.
struct Part {
    std::string name;
    bool quoted;
};

char quote_of(const std::string& dialect) {
    return dialect == "bigquery" || dialect == "databricks" ? '`' : '"';
}

// A part as dbt renders it: between the quote characters when quoted, nothing escaped.
std::string rendered_by_dbt(const std::vector<Part>& parts, char quote) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        out += part.quoted ? quote + part.name + quote : part.name;
    }
    return out;
}

std::optional<std::string> text_member(py::handle record, const char* key) {
    py::object value = record.attr("get")(key);
    if (value.is_none()) return std::nullopt;
    return str_of(value);
}

// The node's record in the loaded manifest ("sources" for a source, else "nodes"), or None.
py::object node_record(py::object proj, py::object node_id) {
    py::object manifest = proj.attr("manifest");
    const char* section = str_of(node_id).starts_with("source.") ? "sources" : "nodes";
    py::object records = manifest.attr("get")(section);
    if (records.is_none()) return py::none();
    py::object record = records.attr("get")(node_id);
    return record.is_none() || py::len(record) == 0 ? py::none() : record;
}

// The parts of the relation that the node built, from its manifest record: its database, schema
// and alias (a source's identifier). Which of them dbt names and quotes (the adapter's and the
// project's policies) is read from the relation name dbt rendered from them; without one that
// matches, all three, quoted as the adapter does by default (Snowflake's not at all).
std::vector<Part> relation_parts(py::handle record, py::handle relation,
                                 const std::string& dialect) {
    std::optional<std::string> identifier = text_member(record, "alias");
    if (!identifier) identifier = text_member(record, "identifier");
    if (!identifier) identifier = text_member(record, "name");
    std::vector<std::optional<std::string>> prefix = {text_member(record, "database"),
                                                      text_member(record, "schema")};
    std::string rendered = relation.is_none() ? "" : str_of(relation);
    char quote = quote_of(dialect);
    // The parts named from the database, from the schema or the identifier alone (what an
    // adapter's include policy leaves), each quoted or not, from all parts quoted down.
    for (std::size_t first = 0; first <= prefix.size(); ++first) {
        std::vector<std::string> names;
        for (std::size_t i = first; i < prefix.size(); ++i)
            if (prefix[i]) names.push_back(*prefix[i]);
        names.push_back(identifier.value_or(""));
        for (std::size_t unquoted = 0; unquoted < (std::size_t{1} << names.size()); ++unquoted) {
            std::vector<Part> parts;
            for (std::size_t i = 0; i < names.size(); ++i)
                parts.push_back({names[i], (unquoted & (std::size_t{1} << i)) == 0});
            if (!rendered.empty() && rendered_by_dbt(parts, quote) == rendered) return parts;
        }
    }
    std::vector<Part> parts;
    for (const auto& name : prefix)
        if (name) parts.push_back({*name, dialect != "snowflake"});
    parts.push_back({identifier.value_or(""), dialect != "snowflake"});
    return parts;
}

bool is_plain_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u) != 0) || c == '_' || c == '$';
    });
}

std::string ascii_case(std::string name, bool upper) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                        : std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The name the warehouse stores for a part: a part that dbt leaves unquoted is folded to the
// warehouse's case (PostgreSQL's and Redshift's lower, Snowflake's upper; the others keep it).
std::string stored_name(const Part& part, const std::string& dialect) {
    if (part.quoted) return part.name;
    if (dialect == "postgres" || dialect == "redshift") return ascii_case(part.name, false);
    if (dialect == "snowflake") return ascii_case(part.name, true);
    return part.name;
}

// The relation in the warehouse's SQL: each part as dbt names it, quoted where dbt quotes it,
// with its quote characters doubled; a part that dbt leaves unquoted stays so when it is a plain
// name (the warehouse then resolves it as it did dbt's), and is quoted in the warehouse's case
// otherwise, so that no part reads as more than one name.
std::string relation_sql(const std::vector<Part>& parts, const std::string& dialect) {
    char quote = quote_of(dialect);
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        if (!part.quoted && is_plain_name(part.name)) {
            out += part.name;
            continue;
        }
        out += quote;
        for (char c : stored_name(part, dialect)) {
            out += c;
            if (c == quote) out += quote;
        }
        out += quote;
    }
    return out;
}

struct Statement {
    std::string sql;
    const char* name_column;
    const char* type_column;
};

Statement statement_for(const std::string& dialect, const std::vector<Part>& parts) {
    std::string relation = relation_sql(parts, dialect);
    if (dialect == "snowflake") return {"DESCRIBE TABLE " + relation + "\n", "name", "type"};
    if (dialect == "databricks")
        return {"DESCRIBE TABLE " + relation + "\n", "col_name", "data_type"};
    if (dialect == "duckdb")
        return {"DESCRIBE TABLE " + relation + "\n", "column_name", "column_type"};
    if (dialect == "redshift")
        return {"SHOW COLUMNS FROM TABLE " + relation + "\n", "column_name", "data_type"};
    if (dialect == "postgres") {
        // The schema and the table as the catalog stores them, each a SQL string literal.
        std::string schema = parts.size() > 1 ? stored_name(parts[parts.size() - 2], dialect) : "";
        std::string table = stored_name(parts.back(), dialect);
        return {"SELECT * FROM information_schema.columns WHERE table_schema = " +
                    sql_literal(schema) + " AND table_name = " + sql_literal(table) + "\n",
                "column_name", "data_type"};
    }
    err::value_error("No column listing for dialect " + dialect);
}

// The listing outcome, and whether it comes from a dbt run that failed.
struct Listing {
    py::object message;
    py::object rows;
    bool failed_run = false;
};

Listing list_columns(py::object proj, py::object node_id) {
    proj.attr("mount_manifest")();
    py::object relation = proj.attr("get_relation_name")(node_id);
    py::object record = relation.is_none() ? py::none() : node_record(proj, node_id);
    if (record.is_none()) {
        proj.attr("mount_manifest")("force_run"_a = true, "force_read"_a = true);
        relation = proj.attr("get_relation_name")(node_id);
        record = relation.is_none() ? py::none() : node_record(proj, node_id);
        if (record.is_none()) {
            std::string id = str_of(node_id);
            // A node id that the project does not have (misspelt) is said so, as lineage says it.
            if (!query::project_has_node(proj, node_id))
                return {lib::errors::node_not_found(node_id), py::none()};
            return {py::str("Can't find relation " + id + " in manifest after compiling."),
                    py::none()};
        }
    }
    std::string dialect = py::str(proj.attr("dialect"));
    std::vector<Part> parts = relation_parts(record, relation, dialect);
    if (dialect == "bigquery") {
        for (auto& part : parts) part.quoted = true;
        py::tuple answer = bq_helper::bq_describe(proj, py::str(relation_sql(parts, dialect)));
        return {answer[0], answer[1]};
    }
    Statement statement = statement_for(dialect, parts);
    dbt::macros::MacroRun run =
        dbt::macros::run_macro(proj, "describe", "describe", dbt::templates::QUERY_PREVIEW_TEMPLATE,
                               dbt::macros::jinja_raw(statement.sql), proj.attr("target_path"),
                               py::str("test"), py::str("json"), false, false);
    dbt::macros::raise_if_refused_for_release(proj, run);
    if (run.result.is_none() || py::str(run.result).cast<std::string>().empty()) {
        if (run.success) return {dbt::macros::answered_output(run), py::none()};
        // dbt's error text (an error raised before dbt logged anything, such as a profiles file
        // it cannot read) belongs to the outcome too.
        std::string output = str_of(run.output);
        std::string error_text = str_of(run.error);
        if (!error_text.empty() && output.find(error_text) == std::string::npos)
            output += (output.empty() || output.ends_with("\n") ? "" : "\n") + error_text;
        return {py::str(output), py::none(), true};
    }
    py::list rows;
    for (auto row : imports::json().attr("loads")(run.result)) {
        py::dict entry;
        entry["name"] = row[py::str(statement.name_column)];
        entry["type"] = row[py::str(statement.type_column)];
        rows.append(entry);
    }
    return {run.output, rows};
}

py::tuple get_columns_dialect(py::object proj, py::object node_id) {
    Listing listing = list_columns(proj, node_id);
    return py::make_tuple(listing.message, listing.rows);
}

DescribeOutput process_describe_output(py::object proj, py::object node_id, py::tuple output) {
    py::object message = output[0];
    py::object rows = output[1];
    if (!rows.is_none() && py::len(rows) > 0) return {py::none(), rows};
    std::string text = message.is_none() ? "" : py::str(message).cast<std::string>();
    const char* kind;
    std::string msg;
    if (text.find("Database Error") != std::string::npos) {
        kind = "DATABASE_ERROR";
        msg = utils::strings::strip(utils::strings::get_text_after(text, "Database Error"));
        // Nothing after the marker: the whole answer says what there is.
        if (msg.empty()) msg = utils::strings::strip(text);
    } else if (!rows.is_none()) {
        kind = "DATABASE_ERROR";
        msg = "No columns found for " + py::str(node_id).cast<std::string>() + " in database.";
    } else {
        kind = "FILE_NOT_FOUND";
        // A record always says something, also for an answer without rows or a word.
        msg = utils::strings::strip(text).empty() ? kSilentListing : text;
    }
    py::list errors;
    errors.append(lib::errors::make_error(node_id, kind, py::str(msg), proj.attr("dialect")));
    return {errors, py::none()};
}

DescribeOutput describe(py::object proj, py::object node_id) {
    Listing listing = list_columns(proj, node_id);
    std::string text = str_of(listing.message);
    // A dbt run that failed for a reason other than the warehouse's answer (a profiles file dbt
    // cannot read, a database file another process holds) is no missing file: the record says
    // what dbt said.
    if (listing.failed_run && text.find("Database Error") == std::string::npos) {
        py::list errors;
        errors.append(lib::errors::make_error(node_id, "MISCELLANEOUS_ERROR",
                                              py::str(dbt::errors::failure_message(text, "")),
                                              proj.attr("dialect")));
        return {errors, py::none()};
    }
    return process_describe_output(proj, node_id, py::make_tuple(listing.message, listing.rows));
}

}  // namespace

py::dict describe_parallel(py::object proj, py::object node_ids, bool update, bool defer) {
    py::list ids(node_ids);
    if (defer) {
        proj.attr("mount_manifest")();
        py::object chosen = py::none();
        for (auto key : proj.attr("manifest")[py::str("nodes")]) {
            if (!ids.contains(key)) {
                chosen = py::reinterpret_borrow<py::object>(key);
                break;
            }
        }
        if (chosen.is_none()) err::exception("All nodes selected, use dbt docs generate instead");
        py::list one;
        one.append(chosen);
        py::tuple compiled =
            proj.attr("dbt_compile")(one, "update_manifest"_a = true, "defer"_a = defer);
        if (!compiled[2].cast<bool>())
            return dbt::errors::command_result(false, compiled[0], compiled[1]);
    }
    py::list tasks;
    for (auto id : ids) tasks.append(py::make_tuple(id));
    py::list records =
        query::run_per_node(proj, ids.size(), imports::module(kModule).attr("describe"), tasks);

    if (update && records.size() > 0) {
        py::dict pending;
        for (std::size_t i = 0; i < records.size(); ++i) {
            py::object columns = records[i].attr("column_dict");
            if (columns.is_none() || py::len(columns) == 0) continue;
            py::dict column_map;
            long long index = 0;
            for (auto entry : columns) {
                py::dict catalog_entry;
                catalog_entry["type"] = entry["type"];
                catalog_entry["index"] = index++;
                catalog_entry["name"] = entry["name"];
                catalog_entry["comment"] = py::none();
                column_map[entry["name"]] = catalog_entry;
            }
            pending[ids[i]] = column_map;
        }
        bool any = false;
        for (auto item : pending.attr("values")()) any = any || py::len(item) > 0;
        if (any) {
            proj.attr("mount_catalog")();
            py::object nodes = proj.attr("catalog")[py::str("nodes")];
            for (auto item : pending.attr("items")()) {
                py::object node_id = item[py::int_(0)];
                if (!nodes.contains(node_id))
                    err::exception("Node " + py::str(node_id).cast<std::string>() +
                                   " is not in the docs catalog");
            }
            for (auto item : pending.attr("items")())
                nodes[item[py::int_(0)]][py::str("columns")] = item[py::int_(1)];
            proj.attr("save_catalog")();
        }
    }
    py::list forms;
    for (auto record : records) forms.append(record.attr("to_dict")());
    return dbt::errors::command_result(true, forms, py::str(""));
}

void register_describe(py::module_& m) {
    using namespace hints;
    py::class_<DescribeOutput>(m, "DescribeOutput")
        .def(py::init([](decltype(DescribeOutput::errors) errors,
                         decltype(DescribeOutput::column_dict) column_dict) {
                 return DescribeOutput{std::move(errors), std::move(column_dict)};
             }),
             "errors"_a, "column_dict"_a)
        .def_readwrite("errors", &DescribeOutput::errors)
        .def_readwrite("column_dict", &DescribeOutput::column_dict)
        .def("to_dict", typed<As<JsonObject>(const DescribeOutput&)>(&DescribeOutput::to_dict))
        .def(py::pickle(
            [](const DescribeOutput& o) { return py::make_tuple(o.errors, o.column_dict); },
            [](py::tuple t) { return DescribeOutput{t[0], t[1]}; }));
    // The listing: dbt's output (or the error) and the columns, none when there is no answer.
    using Listing = py::typing::Tuple<py::str, py::typing::Optional<py::typing::List<ColumnEntry>>>;
    m.def("get_columns_dialect", typed<As<Listing>(Project, Text)>(&get_columns_dialect), "proj"_a,
          "node_id"_a);
    m.def("process_describe_output",
          typed<DescribeOutput(Project, Text, Listing)>(&process_describe_output), "proj"_a,
          "node_id"_a, "output"_a);
    m.def("describe", typed<DescribeOutput(Project, Text)>(&describe), "proj"_a, "node_id"_a);
    // Python callers' flags are taken as truth values, whatever their type.
    m.def(
        "describe_parallel",
        [](Project proj, UniqueIds node_ids, Flag update, Flag defer) -> CommandResult {
            return describe_parallel(proj, node_ids, truth(update), truth(defer));
        },
        "proj"_a, "node_ids"_a, "update"_a = false, "defer"_a = false);
}

}  // namespace kv::cli::preview::describe
