// The editor of dbt schema YAML files behind write-yaml. The change set is decoded and the whole
// edit made in memory before the file is written, and the write replaces the file atomically, so a
// bad change set or a failed write leaves the user's file exactly as it was. An exclusive lock on
// the file spans the read-change-write, so concurrent edits of one file are all kept.
#include "cli/modify_yaml.hpp"

#include <cstddef>
#include <limits>
#include <string>

#include "cli/hints.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/json.hpp"

namespace kv::cli::modify_yaml {

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
// Marks the editor's temporary files beside a schema file, so that the leftovers of a killed edit
// can be told apart from anything else in the folder.
constexpr const char* kTemporaryTag = "write-yaml-";
// A change set describes one model: a few kilobytes, a few megabytes for the largest models. The
// limit only keeps odd input from exhausting memory.
constexpr std::size_t kMaxChangeSetBytes = std::size_t{64} << 20;
// Wider than any line, so that the writer never folds a long line of the user's file.
constexpr int kNoLineWrap = std::numeric_limits<int>::max();

// A ValueError of `head` followed by the message of `e`, raised from `e`, the error that found
// what is refused.
[[noreturn]] void refuse(py::error_already_set& e, const std::string& head) {
    err::raise_from(e, PyExc_ValueError, head + ": " + err::message_of(e));
}

py::object decode_change_set(py::object data) {
    py::object raw;
    try {
        // Characters outside the Base64 alphabet (line breaks included) are skipped.
        raw = imports::module("base64").attr("b64decode")(data);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        err::value_error("The change set is not valid Base64 text: " + err::message_of(e));
    }
    py::object text;
    try {
        text = raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        refuse(e, "The change set is not UTF-8 text");
    }
    try {
        return imports::json().attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(imports::json().attr("JSONDecodeError"))) throw;
        refuse(e, "The change set is not valid JSON");
    }
}

// JSON text may carry "\ud800"-style escapes that decode to lone surrogates: such text can be
// neither written to the file as UTF-8 nor compared sensibly, so it is refused up front.
void check_unicode(py::handle text, const std::string& what) {
    if (!is_utf8_text(text))
        err::value_error(what +
                         " is not valid Unicode text: " + py::repr(text).cast<std::string>());
}

// Names are what entries are matched by: a non-blank text.
void check_name(py::handle value, const std::string& what) {
    if (!py::isinstance<py::str>(value))
        err::type_error(what + " must be a non-empty text, found: " + json::dumps(value));
    check_unicode(value, what);
    if (py::len(value.attr("strip")()) == 0)
        err::value_error(what + " must be a non-empty text, found: " + json::dumps(value));
}

// A description is documentation text; null clears it.
void check_description(py::handle value, const std::string& what) {
    if (value.is_none()) return;
    if (!py::isinstance<py::str>(value))
        err::type_error(what + " must be a text or null, found: " + json::dumps(value));
    check_unicode(value, what);
}

// Every value the edit writes is checked before the YAML file is opened, so a refused change set
// never touches the file.
void check_change_set(py::handle change_set) {
    if (!imports::is_mapping(change_set)) err::type_error("The change set is not a JSON object");
    if (!change_set.contains("modelName")) err::key_error("The change set has no \"modelName\"");
    check_name(change_set["modelName"], "The change set's \"modelName\"");
    if (change_set.contains("description"))
        check_description(change_set["description"], "The change set's \"description\"");
    if (!change_set.contains("changes")) err::key_error("The change set has no \"changes\"");
    py::object changes = change_set["changes"];
    if (!imports::is_mapping(changes))
        err::type_error("The change set's \"changes\" is not an object");
    for (auto item : changes.attr("items")()) {
        py::object column_name = item[py::int_(0)];
        check_name(column_name, "A column name in the change set's \"changes\"");
        check_description(item[py::int_(1)],
                          "The description of column " + json::dumps(column_name));
    }
}

// The schema file's text with what the YAML round trip would lose kept aside: a UTF-8 byte-order
// mark and CRLF line endings (judged by the first line break), both given back on writing.
struct SchemaText {
    py::object text;
    bool byte_order_mark = false;
    bool crlf = false;
};

SchemaText read_schema(const std::string& path) {
    py::str name(path);
    SchemaText out;
    out.text = utils::files::utf8_text(
        utils::files::read_regular_file(name, utils::files::kMaxYamlBytes), name);
    if (out.text.attr("startswith")("\ufeff").cast<bool>()) {
        out.byte_order_mark = true;
        out.text = out.text.attr("removeprefix")("\ufeff");
    }
    py::ssize_t first_break = out.text.attr("find")("\n").cast<py::ssize_t>();
    out.crlf = first_break > 0 && py::str(out.text[py::int_(first_break - 1)]).equal(py::str("\r"));
    // Universal newlines, as a text-mode read gives them.
    out.text = out.text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    return out;
}

std::string schema_bytes(const SchemaText& read, py::object dumped) {
    if (read.crlf) dumped = dumped.attr("replace")("\n", "\r\n");
    std::string out = read.byte_order_mark ? kByteOrderMark : "";
    out += py::str(dumped).operator std::string();
    return out;
}

// What a YAML value is, in the words of a YAML file's author.
std::string yaml_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (imports::is_mapping(value)) return "a mapping";
    if (py::isinstance<py::str>(value)) return "the text " + json::dumps(value);
    if (py::isinstance<py::bool_>(value)) return py::cast<bool>(value) ? "true" : "false";
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
        return "the number " + py::repr(value).cast<std::string>();
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// The first entry of `items` whose "name" equals `name` (entries without "name" never match).
py::object find_named(py::handle items, py::handle name) {
    for (auto item : items) {
        if (!imports::is_mapping(item))
            err::type_error("Expected a mapping in the list, found: " +
                            py::repr(item).cast<std::string>());
        if (item.contains("name") &&
            py::object(item["name"]).equal(py::reinterpret_borrow<py::object>(name)))
            return py::reinterpret_borrow<py::object>(item);
    }
    return py::none();
}

}  // namespace

py::object read_change_set_file(py::object path) {
    py::object raw = utils::files::read_regular_file(path, kMaxChangeSetBytes);
    try {
        return raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        refuse(e,
               "The change-set file " + py::repr(path).cast<std::string>() + " is not UTF-8 text");
    }
}

void modify_yaml(const std::string& yaml_file_path, py::object modifications_data) {
    if (modifications_data.is_none() || py::len(py::str(modifications_data)) == 0) return;
    py::object change_set = decode_change_set(modifications_data);
    check_change_set(change_set);
    py::object model_name = change_set["modelName"];
    py::object changes = change_set["changes"];

    py::object yaml = utils::files::new_yaml();
    // The file changes only where the edit is: quotes are kept as written (an edited value keeps
    // its old quoting too) and no line is re-wrapped.
    yaml.attr("preserve_quotes") = true;
    yaml.attr("width") = kNoLineWrap;
    // Held from reading to the rename: two editors of one file at once apply both changes, one
    // after the other, instead of the later write dropping the earlier one.
    utils::files::ExclusiveFileLock lock(yaml_file_path, utils::files::kMaxYamlBytes);
    // No other editor of this file is between its write and its rename now: a temporary file of
    // ours beside it is what a killed edit left behind.
    utils::files::remove_temporary_leftovers(yaml_file_path, kTemporaryTag);
    SchemaText read = read_schema(yaml_file_path);
    py::object document = utils::files::parse_yaml(yaml, read.text, py::str(yaml_file_path));

    if (!imports::is_mapping(document) || !document.contains("models"))
        err::key_error(yaml_file_path + " has no \"models\" list");
    py::object models = document["models"];
    if (!py::isinstance<py::list>(models))
        err::type_error(yaml_file_path + ": \"models\" must be a list of models, not " +
                        yaml_kind(models));

    for (auto entry : models) {
        if (!imports::is_mapping(entry) || !entry.contains("name"))
            err::key_error(yaml_file_path + ": a \"models\" entry has no \"name\"");
    }
    if (find_named(models, model_name).is_none()) {
        py::object entry = imports::module("ruamel.yaml.comments").attr("CommentedMap")();
        entry["name"] = model_name;
        models.attr("append")(entry);
    }
    if (change_set.contains("description"))
        find_named(models, model_name)["description"] = change_set["description"];

    py::object model = find_named(models, model_name);
    for (auto item : changes.attr("items")()) {
        py::object column_name = item[py::int_(0)];
        py::object description = item[py::int_(1)];
        if (!model.contains("columns"))
            model["columns"] = imports::module("ruamel.yaml.comments").attr("CommentedSeq")();
        py::object columns = model["columns"];
        if (!py::isinstance<py::list>(columns))
            err::type_error(yaml_file_path + ": the \"columns\" of " +
                            py::str(model_name).operator std::string() + " is not a list");
        py::object column = find_named(columns, column_name);
        if (!column.is_none()) {
            column["description"] = description;
        } else {
            py::object entry = imports::module("ruamel.yaml.comments").attr("CommentedMap")();
            entry["name"] = column_name;
            entry["description"] = description;
            columns.attr("append")(entry);
        }
    }

    py::object buffer = imports::io().attr("StringIO")();
    yaml.attr("dump")(document, buffer);
    utils::files::write_text_atomic(yaml_file_path, schema_bytes(read, buffer.attr("getvalue")()),
                                    kTemporaryTag);
}

namespace {

// The schema file's path as UTF-8 text, from text, bytes or a path object. A name that is not
// UTF-8 (lone surrogates in Python's text for it) is refused with the bytes it holds.
std::string path_text(py::handle path) {
    py::object name = imports::os().attr("fspath")(path);
    py::object text =
        py::isinstance<py::bytes>(name) ? name.attr("decode")("utf-8", "surrogateescape") : name;
    if (!is_utf8_text(text)) {
        py::object shown = imports::os().attr("fsencode")(text);
        err::value_error("The schema file path is not UTF-8 text: " +
                         py::repr(shown).cast<std::string>());
    }
    return py::str(text);
}

}  // namespace

void register_modify_yaml(py::module_& m) {
    m.def(
        "modify_yaml",
        // The path as text or a path object; the change set as Base64 text (none changes nothing).
        [](hints::PathLike yaml_file_path, hints::OptionalText modifications_data) {
            modify_yaml(path_text(yaml_file_path), modifications_data);
        },
        "yaml_file_path"_a, "modifications_data"_a);
}

}  // namespace kv::cli::modify_yaml
