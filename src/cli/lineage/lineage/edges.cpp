// Edge kinds and column styles: the kind of a select item (a column passed through or something
// computed), the lineage filter words, the one way an edge enters a model's column graph, and how
// a column reference is written as a node name.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

py::object lineage_select(py::object expression, py::object sel) {
    if (py::isinstance(expression, exp().attr("Select")))
        return expression.attr("select")(sel, "append"_a = false, "copy"_a = false);
    return expression.attr("args").attr("get")("expression");
}

py::list find_characters_between_equal_and_parenthesis(const std::string& text) {
    return imports::re().attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", text);
}

namespace {

// Parentheses around a column leave its values as they are.
const char* const kKeepList[] = {"Select", "Alias", "Column", "Identifier", "DataType", "Paren"};

bool kept_word(std::string_view word) {
    for (const char* keep : kKeepList)
        if (word == keep) return true;
    return false;
}

// "as_is" when every class named in the item's debug form is one that passes a column through.
std::string kind_by_debug_form(py::handle item) {
    std::string text = py::repr(item);
    for (auto word : find_characters_between_equal_and_parenthesis(text))
        if (!kept_word(std::string(py::str(word)))) return "transform";
    return "as_is";
}

enum class Walk { as_is, transform, unsure };

bool text_has_parenthesis(PyObject* value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
    return std::string(py::str(text)).find('(') != std::string::npos;
}

// The words of the debug form without writing it: it names the root's class, then the class of
// every argument that is a node (written "name=Class("), while the nodes in a list argument start
// on a line of their own and are not words themselves. Only a plain value holding "(" (or a node
// carrying comments or a type) can add words of another shape: then the debug form decides.
struct KindClasses {
    py::object expression;
    py::object data_type;
};

Walk kind_walk(PyObject* node, bool named, const KindClasses& cls) {
    if (named && !kept_word(Py_TYPE(node)->tp_name)) return Walk::transform;
    py::handle handle(node);
    py::object comments = handle.attr("comments");
    if (!comments.is_none() && py::len(comments) > 0) return Walk::unsure;
    if (!handle.attr("type").is_none() && PyObject_IsInstance(node, cls.data_type.ptr()) != 1)
        return Walk::unsure;
    PyObject* expression_cls = cls.expression.ptr();
    py::object args = handle.attr("args");
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    Walk result = Walk::as_is;
    while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
        if (value == Py_None) continue;
        Walk part = Walk::as_is;
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value) && part == Walk::as_is; ++i) {
                PyObject* child = PyList_GET_ITEM(value, i);
                if (PyObject_IsInstance(child, expression_cls) == 1)
                    part = kind_walk(child, false, cls);
                else if (text_has_parenthesis(child))
                    part = Walk::unsure;
            }
        } else if (PyObject_IsInstance(value, expression_cls) == 1) {
            part = kind_walk(value, true, cls);
        } else if (text_has_parenthesis(value)) {
            part = Walk::unsure;
        }
        if (part == Walk::unsure) return Walk::unsure;
        if (part == Walk::transform) result = Walk::transform;
    }
    return result;
}

}  // namespace

std::string select_item_kind(py::handle item) {
    Walk walk = kind_walk(item.ptr(), true, {exp().attr("Expression"), exp().attr("DataType")});
    if (walk == Walk::unsure) return kind_by_debug_form(item);
    return walk == Walk::transform ? "transform" : "as_is";
}

void add_edge(py::object g, const std::string& from, py::object to_, py::object ntype) {
    py::str from_name(from);
    if (g.attr("has_edge")(from_name, to_).cast<bool>()) {
        py::object data = g.attr("edges")[py::make_tuple(from_name, to_)];
        py::list merged = py::list(py::set(data[py::str("ntype")]).attr("union")(ntype));
        data[py::str("ntype")] = merged;
        // Kinds that a direct read gives are no longer held through nested queries alone.
        py::object nested = data.attr("get")(kSubqueryKinds);
        if (!nested.is_none())
            data[py::str(kSubqueryKinds)] = py::list(py::set(nested).attr("difference")(ntype));
        // And those that choose which rows stay decide how many too.
        py::object which = data.attr("get")(kWhichKinds);
        if (!which.is_none())
            data[py::str(kWhichKinds)] = py::list(py::set(which).attr("difference")(ntype));
        return;
    }
    if (from == str_of(to_)) {
        // No edge; a graph that keeps self reads aside gains the kinds.
        py::object self_reads = g.attr("graph").attr("get")(kSelfReads);
        if (!self_reads.is_none())
            self_reads.attr("setdefault")(from_name, py::set()).attr("update")(ntype);
        return;
    }
    g.attr("add_edge")(from_name, to_, "ntype"_a = ntype);
}

void add_sel_edge(py::object g, py::object tbl_name, py::object sel, py::object to_,
                  py::object ntype) {
    add_edge(g, without_quotes(str_of(tbl_name) + "." + str_of(sel.attr("alias_or_name"))), to_,
             ntype);
}

bool wants(py::handle filters, const char* word) {
    return py::len(filters) == 0 || filters.contains(word);
}

py::list kinds(const char* kind) {
    py::list out;
    out.append(kind);
    return out;
}

std::string filter_word(const std::string& kind) {
    return kind == "having" || kind == "qualify" ? "filter" : kind;
}

ColumnStyle column_style(const std::string& dialect) {
    py::object dialect_object =
        imports::module("sqlglot.dialects.dialect")
            .attr("Dialect")
            .attr("get_or_raise")(dialect.empty() ? py::none() : py::object(py::str(dialect)));
    bool double_quotes = str_of(dialect_object.attr("IDENTIFIER_START")) == "\"" &&
                         str_of(dialect_object.attr("IDENTIFIER_END")) == "\"";
    return {dialect, double_quotes, exp().attr("Identifier")};
}

namespace {

bool has_comments(PyObject* node) {
    py::object comments = py::reinterpret_borrow<py::object>(node).attr("comments");
    return !comments.is_none() && py::len(comments) > 0;
}

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool plain_end(unsigned char c) { return c < 0x80 && !std::isspace(c) && !std::iscntrl(c); }

// The text that rendering gives, from the reference's own parts where that is sure to be the
// same: every part plain text or a plain identifier, no join mark, no comment to render, a
// dialect that quotes with double quotes, and no blank or non-ASCII character at either end
// (rendering strips blanks there). Otherwise no value, and rendering decides.
std::optional<std::string> text_from_parts(py::handle column, const ColumnStyle& style) {
    if (!style.double_quotes) return std::nullopt;
    bool with_comments = style.dialect.empty();
    if (with_comments && has_comments(column.ptr())) return std::nullopt;
    py::object args = column.attr("args");
    if (!PyDict_Check(args.ptr())) return std::nullopt;
    PyObject* mark = PyDict_GetItemString(args.ptr(), "join_mark");
    if (mark && truth(mark)) return std::nullopt;
    std::string text;
    bool first = true;
    for (const char* key : {"catalog", "db", "table", "this"}) {
        PyObject* part = PyDict_GetItemString(args.ptr(), key);
        if (!part) continue;
        if (!truth(part)) continue;
        PyObject* name = part;
        if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(style.identifier_type.ptr())) {
            if (with_comments && has_comments(part)) return std::nullopt;
            py::object part_args = py::reinterpret_borrow<py::object>(part).attr("args");
            name = PyDict_GetItemString(part_args.ptr(), "this");
            if (!name) return std::nullopt;
        }
        if (!PyUnicode_Check(name)) return std::nullopt;
        if (!first) text += '.';
        text += utf8_of(name);
        first = false;
    }
    if (text.empty() || !plain_end(static_cast<unsigned char>(text.front())) ||
        !plain_end(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    return text;
}

// Rendered SQL without the double quotes that quote its identifiers: a doubled quote inside one
// is a quote of the name, which stays.
std::string unquoted_sql(const std::string& text) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            out += text[i];
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            quoted = !quoted;
        }
    }
    return out;
}

}  // namespace

std::string column_text(py::handle column, const ColumnStyle& style) {
    if (auto text = text_from_parts(column, style)) return *text;
    py::object rendered = style.dialect.empty() ? column.attr("sql")()
                                                : column.attr("sql")("dialect"_a = style.dialect,
                                                                     "comments"_a = false);
    return style.double_quotes ? unquoted_sql(py::str(rendered))
                               : without_quotes(py::str(rendered));
}

std::string output_node(py::handle source, py::handle item, const ColumnStyle& style) {
    std::string name = str_of(source) + "." + str_of(item.attr("alias_or_name"));
    return style.double_quotes ? name : without_quotes(std::move(name));
}

}  // namespace kv::cli::lineage::lineage
