// Checks of the parts of dbt's artifacts that the program reads, made when an artifact is loaded,
// so that a file that is whole JSON but wrong inside fails there, naming the file and the key,
// rather than deep in a reader or, worse, by passing a wrong value on.
#include <initializer_list>
#include <string>
#include <utility>

#include "cli/project/internal.hpp"
#include "py/errors.hpp"

namespace kv::cli::project {

// The name of a value's Python type, which ends every "must be …, not …" message, as in "not int".
std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

namespace {

// Carries the prefix `where_` that opens every message; key paths grow with `key`, so key("",
// "nodes") gives ["nodes"] and key of that with "model.a" gives ["nodes"]["model.a"].
class ArtifactCheck {
  public:
    explicit ArtifactCheck(std::string where) : where_(std::move(where)) {}

    // Raises ValueError and never returns, so a caller's next line runs only for a value that
    // passed.
    [[noreturn]] void wrong(const std::string& keys, const char* expected, py::handle value) const {
        err::value_error(where_ + keys + " must be " + expected + ", not " + type_name(value));
    }
    static std::string key(const std::string& keys, py::handle name) {
        return keys + "[\"" + py::str(name).cast<std::string>() + "\"]";
    }
    // The value of `name` in `record` when it is there (borrowed), else null.
    static PyObject* field(py::handle record, const char* name) {
        return PyDict_GetItemString(record.ptr(), name);
    }
    // Anything not a dict (or dict subclass) fails; the value is returned as a py::dict so that
    // callers can iterate it.
    py::dict mapping(const std::string& keys, py::handle value) const {
        if (!PyDict_Check(value.ptr())) wrong(keys, "a mapping", value);
        return py::reinterpret_borrow<py::dict>(value);
    }
    // Only a field that is present is judged: a missing one passes, None passes only when
    // `null_allowed`, and anything else must be a str.
    void text_fields(const std::string& keys, py::handle record,
                     std::initializer_list<const char*> names, bool null_allowed) const {
        for (const char* name : names) {
            PyObject* value = field(record, name);
            if (value == nullptr || PyUnicode_Check(value)) continue;
            if (null_allowed && value == Py_None) continue;
            wrong(key(keys, py::str(name)), null_allowed ? "text or null" : "text", value);
        }
    }
    // Returns the section borrowed; a missing top-level key fails with its name instead.
    PyObject* required(py::handle document, const char* section) const {
        PyObject* value = field(document, section);
        if (value == nullptr)
            err::value_error(where_ + "its top-level key \"" + section + "\" is missing");
        return value;
    }
    // A mapping from unique id to record; `each` checks one record at its key path.
    template <typename Each>
    void records(py::handle document, const char* section, bool is_required, Each each) const {
        // An optional section that is absent checks nothing, but one present as null still goes to
        // `mapping` and fails there.
        PyObject* value = is_required ? required(document, section) : field(document, section);
        if (value == nullptr) return;
        std::string keys = key("", py::str(section));
        for (auto [id, record] : mapping(keys, value)) each(key(keys, id), record);
    }

  private:
    std::string where_;
};

// A node or source record of the manifest.
void check_manifest_record(const ArtifactCheck& check, const std::string& keys, py::handle record) {
    // Checked first because `text_fields` reads the record with PyDict_GetItemString, which needs
    // a dict.
    check.mapping(keys, record);
    check.text_fields(keys, record, {"relation_name", "database", "schema", "name", "alias"}, true);
    check.text_fields(keys, record, {"original_file_path", "resource_type", "unique_id"}, false);
    // `config` is optional; only its shape as a mapping is checked when it is there.
    if (PyObject* config = ArtifactCheck::field(record, "config"))
        check.mapping(ArtifactCheck::key(keys, py::str("config")), config);
}

}  // namespace

void check_manifest(const std::string& where, py::handle document) {
    ArtifactCheck check(where);
    auto record = [&](const std::string& keys, py::handle value) {
        check_manifest_record(check, keys, value);
    };
    // Nodes must be present, while sources may be left out.
    check.records(document, "nodes", true, record);
    check.records(document, "sources", false, record);
    PyObject* disabled = ArtifactCheck::field(document, "disabled");
    // A null "disabled" is accepted here, since `records` would reject None as not a mapping.
    if (disabled != nullptr && disabled != Py_None) {
        // Each id maps to a list of records, each checked at a path with its index, such as
        // ["disabled"]["model.a"][0].
        check.records(document, "disabled", false, [&](const std::string& keys, py::handle list) {
            if (!PyList_Check(list.ptr())) check.wrong(keys, "a list", list);
            for (std::size_t i = 0; i < py::len(list); ++i)
                record(keys + "[" + std::to_string(i) + "]", list[py::int_(i)]);
        });
    }
    PyObject* parent_map = ArtifactCheck::field(document, "parent_map");
    // A null parent_map is let through for the same reason as "disabled"; otherwise each value
    // must be a list of str ids.
    if (parent_map != nullptr && parent_map != Py_None) {
        check.records(document, "parent_map", false, [&](const std::string& keys, py::handle list) {
            if (!PyList_Check(list.ptr())) check.wrong(keys, "a list", list);
            for (auto parent : list)
                if (!PyUnicode_Check(parent.ptr()))
                    check.wrong(keys, "a list of unique ids", parent);
        });
    }
}

void check_catalog(const std::string& where, py::handle document) {
    ArtifactCheck check(where);
    // A catalog entry needs a text unique_id; its columns are optional, but when present each
    // column must be a mapping whose "type" is text or null.
    auto entry = [&](const std::string& keys, py::handle value) {
        check.mapping(keys, value);
        check.text_fields(keys, value, {"unique_id"}, false);
        PyObject* columns = ArtifactCheck::field(value, "columns");
        if (columns == nullptr) return;
        std::string column_keys = ArtifactCheck::key(keys, py::str("columns"));
        for (auto [name, column] : check.mapping(column_keys, columns)) {
            std::string at = ArtifactCheck::key(column_keys, name);
            check.mapping(at, column);
            check.text_fields(at, column, {"type"}, true);
        }
    };
    check.records(document, "nodes", true, entry);
    check.records(document, "sources", false, entry);
}

// Run results are a list, not a mapping by id, so the key paths are built by hand with the list
// index, such as ["results"][3].
void check_run_results(const std::string& where, py::handle document) {
    ArtifactCheck check(where);
    PyObject* results = check.required(document, "results");
    if (!PyList_Check(results)) check.wrong("[\"results\"]", "a list", results);
    py::handle list(results);
    for (std::size_t i = 0; i < py::len(list); ++i) {
        std::string keys = "[\"results\"][" + std::to_string(i) + "]";
        py::handle result = list[py::int_(i)];
        check.mapping(keys, result);
        // Status and unique_id are both required to be text here, with no null allowed.
        check.text_fields(keys, result, {"status", "unique_id"}, false);
    }
}

}  // namespace kv::cli::project
